import http.cookies
import os
import pickle
import subprocess
import sys
import sysconfig
import textwrap
from datetime import datetime

import pytest

import tarnwick


def test_globals_are_the_standard_objects():
    assert tarnwick.DAYNAMES is http.cookies._weekdayname
    assert tarnwick.MONTHNAMES is http.cookies._monthname
    assert tarnwick.quote is http.cookies._quote
    assert tarnwick.__test__ == {}
    assert tarnwick.__doc__ is None


def test_published_order():
    # In a fresh process: tests that delete and restore a global move it.
    r = subprocess.run([sys.executable, "-c", "import tarnwick; print(*vars(tarnwick))"],
                       capture_output=True, text=True, timeout=60)
    names = [n for n in r.stdout.split() if not n.startswith("__") or n in (
        "__pyx_unpickle_Cookie", "__test__")]
    expected = ["Cookie", "DAYNAMES", "MONTHNAMES", "quote", "rfc822",
                "unquote", "parse", "__pyx_unpickle_Cookie", "__test__"]
    assert [n for n in names if n in expected] == [
        n for n in expected if n in names]


@pytest.mark.parametrize("name", ["rfc822", "unquote", "parse",
                                  "__pyx_unpickle_Cookie"])
def test_function_objects(name):
    fn = getattr(tarnwick, name)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "tarnwick"
    assert fn.__doc__ is None
    assert pickle.loads(pickle.dumps(fn)) is fn


# The published functions of one parameter share one binding: (function,
# parameter, an argument, its result).
ONE_PARAMETER = [
    (tarnwick.parse, "input", "a=1", {"a": "1"}),
    (tarnwick.unquote, "input", "a%41", "aA"),
    (tarnwick.rfc822, "d", datetime(2024, 3, 5, 7, 8, 9), "Tue, 05 Mar 2024 07:08:09 GMT"),
]


@pytest.mark.parametrize("fn, param, arg, result", ONE_PARAMETER)
def test_one_parameter_by_keyword(fn, param, arg, result):
    assert fn(**{param: arg}) == fn(arg) == result


# Stand-ins for the function's argument and its parameter's name.
ARG, PARAM = object(), object()

# (arguments, keywords, message, whether the function adds its entry)
BINDING = {
    "none": ((), {}, "{f}() takes exactly 1 positional argument (0 given)", True),
    "two": ((ARG, ARG), {}, "{f}() takes exactly 1 positional argument (2 given)", True),
    "unknown keyword alone": (
        (), {"foo": 1}, "{f}() takes exactly 1 positional argument (0 given)", True),
    "by position and keyword": (
        (ARG,), {PARAM: ARG}, "{f}() got multiple values for keyword argument '{p}'", True),
    "unknown keyword after position": (
        (ARG,), {"foo": 1}, "{f}() got an unexpected keyword argument 'foo'", True),
    "unknown keyword after keyword": (
        (), {PARAM: ARG, "foo": 1}, "{f}() got an unexpected keyword argument 'foo'", True),
    # Refused by the interpreter before the call.
    "keyword not a str": ((), {1: 2}, "keywords must be strings", False),
}


@pytest.mark.parametrize("fn, param, arg, result", ONE_PARAMETER,
                         ids=[case[0].__name__ for case in ONE_PARAMETER])
@pytest.mark.parametrize("case", BINDING.values(), ids=BINDING.keys())
def test_one_parameter_binding(fn, param, arg, result, case, entries):
    args, kwargs, message, own_entry = case
    args = [arg if a is ARG else a for a in args]
    kwargs = {param if k is PARAM else k: arg if v is ARG else v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as excinfo:
        fn(*args, **kwargs)
    assert str(excinfo.value) == message.format(f=fn.__name__, p=param)
    assert entries(excinfo) == ([f"tarnwick.{fn.__name__}"] if own_entry else [])


def test_reimport_gives_the_same_module():
    saved = sys.modules.pop("tarnwick")
    try:
        import tarnwick as again
        assert again is saved
    finally:
        sys.modules["tarnwick"] = saved


def test_exec_step_runs_once():
    import ctypes
    import types
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(tarnwick)
    with pytest.raises(RuntimeError, match=r"^Module 'tarnwick' has already "
                       r"been imported\. Re-initialisation is not supported\.$"):
        api.PyModule_ExecDef(types.ModuleType("tarnwick"), definition)
    before = dict(vars(tarnwick))
    assert api.PyModule_ExecDef(tarnwick, definition) == 0
    assert vars(tarnwick) == before


def test_second_interpreter_is_refused():
    _testcapi = pytest.importorskip("_testcapi")
    code = textwrap.dedent("""
        import sys
        try:
            import tarnwick
        except ImportError as e:
            open(sys.argv[1], "w").write(str(e))
    """)
    script = textwrap.dedent(f"""
        import sys, _testcapi
        import tarnwick
        out = sys.argv[1]
        sys.argv = [None, out]
        _testcapi.run_in_subinterp({code!r})
        print(open(out).read())
    """)
    import tempfile, os
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "out")
        r = subprocess.run([sys.executable, "-c", script, out],
                           capture_output=True, text=True, timeout=60)
    assert r.stdout.strip() == ("Interpreter change detected - this module can "
                                "only be loaded into one interpreter per process.")


# Each import and lookup of the exec step made to fail in turn: the import
# raises with the "init tarnwick" entry, whatever the failure left behind
# refuses cleanly, and the next import succeeds.
EXEC_FAILURES = [
    ("saved = sys.modules['builtins']; sys.modules['builtins'] = None",
     "sys.modules['builtins'] = saved",
     "ModuleNotFoundError: import of builtins halted; None in sys.modules"),
    ("import builtins as b; saved = b.chr; del b.chr",
     "import builtins as b; b.chr = saved",
     "NameError: name 'chr' is not defined"),
    ("import builtins as b; saved = b.bool; b.bool = 5",
     "import builtins as b; b.bool = saved",
     "TypeError: builtins.bool is not a type object"),
    ("saved = sys.modules.pop('datetime', None); sys.modules['datetime'] = None",
     "sys.modules['datetime'] = saved",
     "ModuleNotFoundError: import of datetime halted; None in sys.modules"),
    ("import datetime; saved = datetime.datetime; datetime.datetime = 5",
     "import datetime; datetime.datetime = saved",
     "TypeError: datetime.datetime is not a type object"),
    ("import datetime; saved = datetime.datetime_CAPI; del datetime.datetime_CAPI",
     "import datetime; datetime.datetime_CAPI = saved",
     "AttributeError: module 'datetime' has no attribute 'datetime_CAPI'"),
    ("sys.modules['http.cookies'] = None",
     "del sys.modules['http.cookies']",
     "ModuleNotFoundError: import of http.cookies halted; None in sys.modules"),
    ("import http.cookies as h; saved = h._quote; del h._quote",
     "import http.cookies as h; h._quote = saved",
     "ImportError: cannot import name _quote"),
]

AFTER_FAILURE = """
import copy, datetime, gc, pickle, sys, traceback
{sabotage}
try:
    import tarnwick
except Exception as e:
    error = e
else:
    raise SystemExit("the import succeeded")
assert "tarnwick" not in sys.modules
{undo}
# Read after the undo: formatting a traceback may need what was sabotaged.
print(f"{{type(error).__name__}}: {{error}}")
print([f.name for f in traceback.extract_tb(error.__traceback__)][-1])
found = [t for t in gc.get_objects()
         if isinstance(t, type) and t.__module__ == "tarnwick" and t.__name__ == "Cookie"]
try:
    left = found[0]("a", "b") if found else None
except SystemError as e:  # the type checks' classes were never fetched
    assert str(e) == "Missing type object"
    left = None
for run in (str, repr, pickle.dumps, copy.copy):
    if left is None:
        break
    try:
        run(left)
    except ImportError as e:
        assert "initialisation" in str(e), e
    else:
        raise SystemExit(f"{{run.__name__}} worked without a namespace")
import tarnwick
assert not found or found[0] is tarnwick.Cookie
c = left if left is not None else tarnwick.Cookie("a", "b")
c.expires = datetime.datetime(2024, 3, 5)
assert pickle.loads(pickle.dumps(c)).expires == c.expires
print(str(c))
"""


@pytest.mark.parametrize("sabotage, undo, error", EXEC_FAILURES,
                         ids=[e[2].split(":")[0] + "-" + str(i)
                              for i, e in enumerate(EXEC_FAILURES)])
def test_failed_exec_step_and_retry(sabotage, undo, error):
    script = AFTER_FAILURE.format(sabotage=sabotage, undo=undo)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == [
        error, "init tarnwick", "a=b; Expires=Tue, 05 Mar 2024 00:00:00 GMT; Path=/"]


def test_spec_without_optional_attributes():
    # The create step copies what the spec has and skips what it lacks.
    script = textwrap.dedent("""
        import _imp, importlib.util, types
        real = importlib.util.find_spec("tarnwick")
        spec = types.SimpleNamespace(name="tarnwick", origin=real.origin)
        module = _imp.create_dynamic(spec)
        _imp.exec_dynamic(module)
        print(module.__file__ == real.origin, hasattr(module, "__path__"),
              module.parse("a=1"))
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True,
                       text=True, timeout=60)
    assert r.stdout.split("\n")[0] == "True False {'a': '1'}", r.stderr


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="needs a free-threaded interpreter")
@pytest.mark.parametrize("module", ["tarnwick", "tarnwick_adapters._native"])
def test_free_threaded_import_turns_the_gil_on(module):
    # Each module's shared state relies on the GIL, and says so at import.
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    r = subprocess.run([sys.executable, "-c", f"import sys, {module}; print(sys._is_gil_enabled())"],
                       capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True"
    assert "RuntimeWarning" in r.stderr and module in r.stderr
