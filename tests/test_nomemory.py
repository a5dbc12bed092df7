"""Allocation-failure walks: every public path is run again and again with
its k-th memory allocation failing, for k = 0, 1, 2, ... until the path
no longer reaches a failure. Each run must either succeed with the right
result or raise a proper exception (never SystemError, which is what the
interpreter raises for a result returned with an exception set, or for an
error returned without one), and the process must survive. Each walk runs
in a child process, so that a crash names its case.
"""

import copy
import datetime
import os
import pickle
import subprocess
import sys

import pytest

import tarnwick
from tarnwick import Cookie
from tarnwick_adapters import _native

_testcapi = pytest.importorskip("_testcapi")

# The interpreter's own error when a frame object cannot be made as a
# Python function returns (3.12 loses the MemoryError there): not ours.
# Ours could end in the same message after a setter failed without an
# exception; the debug build of the sanitizer run asserts that every error
# path of the module has its exception set, which rules that out.
INTERPRETER_OWN = "error return without exception set"

# Runs of the path in a row, without a failure, that end a walk.
SETTLED = 12
LIMIT = 5000

# Made once: a header made in the walk would fail in the making.
MANY_PAIRS = "; ".join(f"n{k}=v{k}" for k in range(300))
UTC2 = datetime.timezone(datetime.timedelta(hours=2))
WHEN = datetime.datetime(2024, 3, 5, 7, 8, 9)


class Derived(Cookie):
    pass


def full_cookie():
    return Cookie("sid", "a b", path="/app", domain="example.com", secure=True,
                  httponly=True, max_age=3600, expires=WHEN, samesite="Lax")


def derived_with_attributes():
    d = Derived("a", "b", max_age=5)
    d.extra = [1, "two"]
    return d


def fields(c):
    return (type(c), c.name, c.value, c.path, c.domain, c.samesite, c.secure,
            c.httponly, c.max_age, c.expires, getattr(c, "__dict__", None))


def set_and_get(name, value):
    def run():
        c = Cookie("a", "b")
        setattr(c, name, value)
        return getattr(c, name)
    return run


def delete(name):
    def run():
        c = full_cookie()
        delattr(c, name)
        return getattr(c, name)
    return run


# name -> (call, comparable form of its result)
CASES = {
    "parse plain": (lambda: tarnwick.parse("a=1; bb=22; ccc=333"), None),
    "parse decoded": (lambda: tarnwick.parse(
        'sid=abc; t="x y"; l=%C3%A9n; o=\\101; w=\u20ac%E2%82%AC; a=2'), None),
    "parse wide": (lambda: tarnwick.parse("\U0001f600=\U0001f600%41; b=\u20ac"),
                   None),
    "unquote": (lambda: [tarnwick.unquote(v) for v in (
        "%41%C3%A9", '\\"x\\\\', "\\101\\7", "\u20ac%41", "%zz")], None),
    # The adapters' native rules: names kept (ASCII headers) and made, quoted values decoded.
    **{f"adapters' {rules} rules": (lambda fn=fn: [fn(h) for h in (
        'a=1; b="x\\101\\"y"; c; "d"=e; =f; ' + "n" * 40 + "=1",
        '\u3000e=f\u3000; g="\u20ac\\303\\251"; \u20ac=1')], None)
       for rules, fn in (("Werkzeug", _native.werkzeug_cookies),
                         ("Werkzeug mapping", _native.werkzeug_mapping),
                         ("Django", _native.django_cookies))},
    # Werkzeug's pairs past the first batch, which the list takes by appending.
    "adapters' Werkzeug rules, many pairs": (lambda: _native.werkzeug_cookies(MANY_PAIRS), None),
    # and its mapping's repeated names, each a list from its first repeat on.
    "adapters' Werkzeug mapping, many pairs": (
        lambda: _native.werkzeug_mapping(f"{MANY_PAIRS}; {MANY_PAIRS}; n1=x"), None),
    "Cookie() every argument": (full_cookie, fields),
    "Cookie() by keyword": (lambda: Cookie(
        name="n", value="v", path="/", domain="d", secure=False,
        httponly=True, max_age=7.5, expires=WHEN, samesite="Strict"), fields),
    "Cookie() refused": (lambda: Cookie("a", "b", secure=1), None),
    **{f"set {name}": (set_and_get(name, value), None) for name, value in [
        ("name", "n"), ("value", "v"), ("path", "/p"), ("domain", "d"),
        ("samesite", "Lax"), ("secure", True), ("httponly", False),
        ("max_age", 2**31), ("expires", WHEN)]},
    **{f"delete {name}": (delete(name), None) for name in [
        "name", "value", "path", "domain", "samesite", "secure", "httponly",
        "expires"]},
    "delete max_age": (delete("max_age"), None),
    "str": (lambda: str(full_cookie()), None),
    "str quoted wide": (lambda: str(Cookie("\u20ac", "a;\U0001f600")), None),
    "repr": (lambda: repr(full_cookie()), None),
    "rfc822 naive": (lambda: tarnwick.rfc822(WHEN), None),
    "rfc822 aware": (lambda: tarnwick.rfc822(
        datetime.datetime(2024, 3, 5, 1, 30, tzinfo=UTC2)), None),
    "rfc822 date": (lambda: tarnwick.rfc822(datetime.date(2024, 1, 1)), None),
    **{f"pickle protocol {p}": (
        lambda p=p: fields(pickle.loads(pickle.dumps(full_cookie(), p))), None)
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "pickle derived with attributes": (
        lambda: fields(pickle.loads(pickle.dumps(derived_with_attributes()))),
        None),
    "copy.copy": (lambda: fields(copy.copy(derived_with_attributes())), None),
    # copy.deepcopy is left out: walked the same way, the deepcopy of a
    # plain Python object with a list attribute crashes the 3.12
    # interpreter (a segmentation fault) with no tarnwick object involved.
}


# From 3.14 the interpreter's own managed-dict code can empty a live instance
# dictionary: an allocation that fails while it clears an object's managed
# dict is reported as unraisable ("Exception ignored while clearing an object
# managed dict") and the dictionary is cleared, with no exception for the
# caller. A plain Python class loses its attributes the same way
# (test_interpreter_loses_managed_dict), so such a run is the interpreter's,
# told apart by that report in the same run.
MANAGED_DICT_LOSS = "clearing an object managed dict"
PURE_PYTHON_LOSS = """
import pickle, sys, _testcapi
class Plain:
    pass
def round_trip():
    p = Plain()
    p.extra = [1, "two"]
    return vars(pickle.loads(pickle.dumps(p)))
reports = []
def hook(u):
    reports.append(str(u.err_msg))
expected = round_trip()
for k in range(3000):
    reports.clear()
    sys.unraisablehook = hook
    _testcapi.set_nomemory(k, k + 1)
    try:
        got = round_trip()
    except MemoryError:
        continue
    finally:
        _testcapi.remove_mem_hooks()
        sys.unraisablehook = sys.__unraisablehook__
    if got != expected:
        print("lost", got, reports)
        break
"""


def outcome(call, shape):
    """The result, or for a path that fails by design its error."""
    try:
        result = call()
        return shape(result) if shape else result
    except Exception as e:
        return ("raised", type(e), str(e))


def walk(name):
    call, shape = CASES[name]
    expected = outcome(call, shape)
    errors = set()
    settled = 0
    k = 0
    reports = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append(str(u.err_msg))
    while settled < SETTLED:
        assert k < LIMIT, f"{name}: no end to the allocations"
        reports.clear()
        _testcapi.set_nomemory(k, k + 1)
        try:
            result = outcome(call, shape)
        finally:
            _testcapi.remove_mem_hooks()
        k += 1
        if result == expected:
            settled += 1
            continue
        if interpreter_lost_dict(result, expected, reports):
            settled = 0
            errors.add("interpreter emptied __dict__")
            continue
        # Otherwise the failed allocation must have raised, and properly.
        settled = 0
        assert result[:1] == ("raised",), f"{name}, allocation {k - 1}: {result!r}"
        assert result[1] is not SystemError or result[2] == INTERPRETER_OWN, \
            f"{name}, allocation {k - 1}: {result!r}"
        errors.add(result[1].__name__)
    sys.unraisablehook = hook
    # The next call succeeds.
    assert outcome(call, shape) == expected
    print(name, k, sorted(errors))


def interpreter_lost_dict(result, expected, reports):
    """The result is the expected one but for an instance dictionary that the
    interpreter emptied and said so."""
    return (sys.version_info >= (3, 14) and any(MANAGED_DICT_LOSS in r for r in reports)
            and type(result) is tuple and type(expected) is tuple
            and result[:1] != ("raised",) and result[:-1] == expected[:-1]
            and result[-1] == {} != expected[-1])


def run_child(*args):
    return subprocess.run([sys.executable, os.path.abspath(__file__), *args],
                          capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("name", list(CASES))
def test_walk(name):
    r = run_child(name)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.skipif(sys.version_info < (3, 14), reason="managed dicts detach from 3.14")
def test_interpreter_loses_managed_dict():
    # No tarnwick here: the loss that interpreter_lost_dict accepts is the
    # interpreter's own, reported as it happens.
    r = subprocess.run([sys.executable, "-c", PURE_PYTHON_LOSS], capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    if not r.stdout:
        pytest.skip("this interpreter keeps the dict: interpreter_lost_dict's allowance can go")
    assert r.stdout.startswith("lost {}") and MANAGED_DICT_LOSS in r.stdout, r.stdout


# The import with the k-th allocation failing, for k from the number given
# on, until an import succeeds: that k, and what the module then renders.
# The standard modules that the import reads are imported first: their own
# first import breaks under allocation failure without tarnwick too (a plain
# `import http.cookies` walked the same way ends in SystemError "error
# return without exception set"; reached from the exec step, the same
# imports also gave "execution of module _operator failed without setting
# an exception" and a corrupted heap).
IMPORT_FROM = """
import datetime, http.cookies, importlib.util, sys, _testcapi
spec = importlib.util.find_spec("tarnwick")
k = int(sys.argv[1])
while True:
    assert k < 20000, "no end to the allocations"
    sys.modules.pop("tarnwick", None)
    _testcapi.set_nomemory(k, k + 1)
    try:
        module = importlib.util.module_from_spec(spec)
        sys.modules["tarnwick"] = module
        spec.loader.exec_module(module)
    except Exception as e:
        _testcapi.remove_mem_hooks()
        assert type(e) is not SystemError or str(e) == %r, f"allocation {k}: {e!r}"
    else:
        _testcapi.remove_mem_hooks()
        break
    k += 1
assert module.parse("a=1") == {"a": "1"}
print(k, str(module.Cookie("a", "b", expires=datetime.datetime(2024, 3, 5))))
""" % INTERPRETER_OWN


# 3.13.0's own type creation breaks when one of its allocations fails: the
# new type's dictionary is left with an empty key that the next insertion
# reads (a crash inside PyType_FromSpec, below every frame of tarnwick).
@pytest.mark.skipif(sys.version_info[:2] != (3, 12),
                    reason="the interpreter's type creation is not robust here")
def test_import_walk():
    # Once an import succeeds the module stays imported, so a process's walk
    # ends there. A success with an allocation failed means only that the
    # failure was absorbed: the walk goes on in a new process from the next
    # allocation, until imports succeed with none left to fail.
    k = settled = 0
    while settled < SETTLED:
        r = subprocess.run([sys.executable, "-c", IMPORT_FROM, str(k)],
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stdout + r.stderr
        reached, text = r.stdout.strip().split(" ", 1)
        assert text == "a=b; Expires=Tue, 05 Mar 2024 00:00:00 GMT; Path=/"
        settled = settled + 1 if int(reached) == k else 0
        k = int(reached) + 1


if __name__ == "__main__":
    walk(sys.argv[1])
