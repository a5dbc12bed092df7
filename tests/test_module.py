import http.cookies
import pickle
import subprocess
import sys
import textwrap

import pytest

import tarnwick


def test_globals_are_the_standard_objects():
    assert tarnwick.DAYNAMES is http.cookies._weekdayname
    assert tarnwick.MONTHNAMES is http.cookies._monthname
    assert tarnwick.quote is http.cookies._quote
    assert tarnwick.__test__ == {}
    assert tarnwick.__doc__ is None


def test_published_order():
    names = [n for n in vars(tarnwick) if not n.startswith("__") or n in (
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
