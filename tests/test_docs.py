"""The user's guide shows only what works: the README's Python examples run
as doctests, and the example programs run and print what they promise."""

import doctest
import importlib.util
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
EXAMPLES = os.path.join(ROOT, "examples")


# Modules that some examples import and that not every Python has.
OPTIONAL = {
    "_testcapi": "CPython's test helper module is missing: Debian and Ubuntu ship it in "
                 "libpython3.X-testsuite, Fedora in python3-test",
}


def readme_blocks():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return [b for b in re.findall(r"```python\n(.*?)```", text, re.S) if ">>>" in b]


def optional_module(block):
    """The optional module that `block` imports, or None."""
    return next((m for m in OPTIONAL if re.search(rf">>> import {m}\b", block)), None)


def run_doctest(blocks, name):
    # One doctest over the blocks: a reader runs them one after the other.
    test = doctest.DocTestParser().get_doctest("\n".join(blocks), {}, name, README, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    failed, attempted = runner.summarize(verbose=False)
    assert attempted and not failed


@pytest.mark.skipif(not os.path.exists(README), reason="no README beside the tests")
def test_readme_examples():
    blocks = [b for b in readme_blocks() if optional_module(b) is None]
    assert blocks
    run_doctest(blocks, "README")


@pytest.mark.skipif(not os.path.exists(README), reason="no README beside the tests")
@pytest.mark.parametrize("module", sorted(OPTIONAL))
def test_readme_examples_of_optional_modules(module):
    blocks = [b for b in readme_blocks() if optional_module(b) == module]
    assert blocks, f"no README example imports {module}"
    if importlib.util.find_spec(module) is None:
        pytest.skip(OPTIONAL[module])
    run_doctest(blocks, f"README, with {module}")


@pytest.mark.skipif(not os.path.isdir(EXAMPLES), reason="no examples beside the tests")
@pytest.mark.parametrize("name, expected", [
    ("demo.py", ["lang = 'én'"]),
    ("wsgi_app.py", ["200 OK", "Set-Cookie: visits=42; Max-Age=3600; Path=/; HttpOnly; SameSite=Lax",
                     "Set-Cookie: name=Zo%C3%AB%20Ada; Path=/; SameSite=Lax",
                     "Hello Zoë Ada, visit number 42"]),
    ("asgi_app.py", ["GET / 200", "session 'abc 123'", 'set-cookie: session="abc 123"; Expires=',
                     "GET /logout 200", "set-cookie: session=\"\"; Expires=Sat, 01 Jan 2000 00:00:00 GMT"]),
])
def test_example_runs(name, expected):
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, name)], capture_output=True,
                          text=True, encoding="utf-8", timeout=60)
    assert done.returncode == 0, done.stderr
    for line in expected:
        assert line in done.stdout


# Every Markdown file of a checkout; a copy of the tests beside the README alone (the wheel's
# check) or an sdist (without the chart) has not every file that the docs link.
CHECKOUT = os.path.exists(os.path.join(ROOT, ".git"))
DOCS = sorted(os.path.relpath(os.path.join(d, f), ROOT) for d in (ROOT, os.path.join(ROOT, "bench"))
              if os.path.isdir(d) for f in os.listdir(d) if f.endswith(".md"))


@pytest.mark.skipif(not CHECKOUT, reason="not a checkout: linked files may be left out")
@pytest.mark.parametrize("doc", DOCS)
def test_relative_links_resolve(doc):
    path = os.path.join(ROOT, doc)
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    targets = re.findall(r"\]\(([^)\s]+)\)", text)
    broken = [t for t in targets if not re.match(r"[a-z]+:|#", t)
              and not os.path.exists(os.path.join(os.path.dirname(path), t.split("#")[0]))]
    assert not broken, f"{doc} links files that are not there: {broken}"
