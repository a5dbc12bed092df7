"""A program that embeds the interpreter and restarts it in one process
(tests/embed/restart.c, built here with the interpreter's own
python3.X-config --embed): every runtime imports a working module."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import tarnwick

HERE = os.path.dirname(os.path.abspath(__file__))

# One round's work, each result checked: an exception fails the round.
WORKS = textwrap.dedent("""
    import datetime, pickle, tarnwick
    assert tarnwick.parse('a=1; b="x y"; c=%41') == {'a': '1', 'b': 'x y', 'c': 'A'}
    assert tarnwick.parse('n=%C3%A9; n=%C3%A9') == {'n': '\\u00e9'}
    c = tarnwick.Cookie('sid', 'abc', max_age=60, expires=datetime.datetime(2024, 3, 5))
    assert str(c) == 'sid=abc; Expires=Tue, 05 Mar 2024 00:00:00 GMT; Max-Age=60; Path=/'
    assert str(pickle.loads(pickle.dumps(c))) == str(c)
    assert tarnwick.unquote('a\\\\"%41\\\\101') == 'a"AA'
""")

# The import fails part-way: http.cookies, which the exec step reads, is
# blocked.
FAILS = textwrap.dedent("""
    import sys
    sys.modules['http.cookies'] = None
    try:
        import tarnwick
    except ImportError:
        pass
    else:
        raise AssertionError('the import did not fail')
""")

# A second interpreter of one runtime is still refused.
REFUSED = textwrap.dedent("""
    try:
        import tarnwick
    except ImportError as e:
        assert 'one interpreter per process' in str(e), e
    else:
        raise AssertionError('a second interpreter imported the module')
""")


@pytest.fixture(scope="module")
def restart(tmp_path_factory):
    """Runs rounds of the built program; returns (returncode, output)."""
    version = sysconfig.get_config_var("VERSION")
    config = shutil.which(f"python{version}-config",
                          path=sysconfig.get_config_var("BINDIR"))
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if not config or not compiler:
        pytest.skip(f"needs python{version}-config and a C compiler")
    flags = subprocess.run([config, "--cflags", "--ldflags", "--embed"], check=True,
                           capture_output=True, text=True).stdout.split()
    program = tmp_path_factory.mktemp("embed") / "restart"
    subprocess.run([compiler, os.path.join(HERE, "embed", "restart.c"), "-o", str(program),
                    *flags], check=True)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(tarnwick.__file__))

    def run(*rounds):
        proc = subprocess.run([str(program), *rounds], env=env, capture_output=True,
                              text=True, timeout=120)
        return proc.returncode, proc.stdout + proc.stderr

    # The control: without tarnwick, can this interpreter's own datetime
    # survive a restart? 3.12.1's cannot.
    rc, out = run("import datetime, http.cookies", "import datetime, http.cookies")
    if rc != 0:
        pytest.skip(f"this interpreter's datetime does not survive a restart:\n{out}")
    return run


def test_every_runtime_gets_a_working_module(restart):
    rc, out = restart(WORKS, WORKS, WORKS)
    assert (rc, out.count(": ok")) == (0, 3), out


def test_a_failed_import_then_a_restart(restart):
    rc, out = restart(FAILS, WORKS)
    assert (rc, out.count(": ok")) == (0, 2), out


def test_a_subinterpreter_first_then_a_restart(restart):
    rc, out = restart("--sub", WORKS, REFUSED, WORKS)
    assert (rc, out.count(": ok")) == (0, 2), out
