"""Every public path, success and failure alike, run thousands of times:
neither the interpreter's allocated blocks nor the reference counts of the
objects passed in may grow.

Allocated-block counts mean nothing when the interpreter allocates with
plain malloc (the sanitizer run), so the module is skipped there.
"""

import contextlib
import copy
import datetime
import gc
import os
import pickle
import sys
import warnings

import pytest

import tarnwick
from tarnwick_adapters import _native
from layout import CHECKSUMS, SHA256 as CHECKSUM

pytestmark = [
    pytest.mark.leaks,
    pytest.mark.skipif(os.environ.get("PYTHONMALLOC", "").startswith("malloc"),
                       reason="allocated blocks are not counted under PYTHONMALLOC=malloc"),
]

ROUNDS = 3000
WARMUP = 500  # long enough for the free lists and caches of pickle to settle
# Noise allowed over all the rounds: a leak on any path of a case costs at
# least one block per round, ten times this.
SLACK = ROUNDS // 10


class Text(str):
    pass


class Derived(tarnwick.Cookie):
    pass


class Stamp(datetime.datetime):
    pass


class IntLike:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        return self.result


class TrueInt(int):
    pass


class BadInt:
    def __int__(self):
        raise RuntimeError("no int")


class IndexOnly:
    def __index__(self):
        return 1


class DateLike:
    month = 3

    def weekday(self):
        return 1

    def strftime(self, fmt):
        return fmt


class BadFormat:
    def __format__(self, spec):
        return 5


HEADERS = [
    "", "a=1; b=2", 'a="x;y", b="a b"', r'a="x\"y"; n\\=1', "a=%41%C3%A9; b=%zz; c=\\101",
    "a=%E9; a=1; \"q\"=2", "é=Ω; 🍪=ü\ud800", "a=" + "v" * 5000, "a=" + " " * 5000 + "x",
]
VALUES = ["", "abc", "%C3%A9%41", "%zz", "a%4", r"\012\0o7\1_2", r"\18", "\\", "x" * 3000 + "%e9"]
NAIVE = datetime.datetime(2024, 3, 5, 7, 8, 9)
AWARE = datetime.datetime(2024, 3, 5, 23, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
FULL = dict(path="/p", domain="d", secure=True, httponly=True, max_age=60, expires=AWARE, samesite="Lax")
STATE = ("d", Stamp(2020, 1, 1), True, 7, "n", "/", "Lax", False, "v")


def failing(fn, *args, **kwargs):
    """fn(*args, **kwargs) must raise; the exception and its traceback go."""
    def call():
        try:
            fn(*args, **kwargs)
        except Exception:
            return
        raise AssertionError(f"{fn!r} did not raise")
    return call


def setting(obj, attr, value):
    def call():
        try:
            setattr(obj, attr, value)
        except Exception:
            return
        raise AssertionError(f"{attr} = {value!r} did not raise")
    return call


def deleting(obj, attr):
    def call():
        try:
            delattr(obj, attr)
        except Exception:
            pass
    return call


@contextlib.contextmanager
def rebound(name, value):
    """A module global rebound (or deleted, for value None) for the run."""
    namespace = vars(tarnwick)
    saved = dict(namespace)
    if value is None:
        del namespace[name]
    else:
        namespace[name] = value
    try:
        yield
    finally:
        # Restored in place and in order: the namespace order is published.
        namespace.clear()
        namespace.update(saved)


@contextlib.contextmanager
def warnings_as(action):
    with warnings.catch_warnings():
        warnings.simplefilter(action, DeprecationWarning)
        yield


def raise_lookup(value):
    raise LookupError("quote failed")


COOKIE = tarnwick.Cookie("n", "v", **FULL)
DERIVED = Derived("n", "v", **FULL)
DERIVED.extra = [1, 2]


def cases():
    c = COOKIE
    yield "parse", [lambda h=h: tarnwick.parse(h) for h in HEADERS] + \
        [lambda: tarnwick.parse(input="a=1")], HEADERS
    yield "unquote", [lambda v=v: tarnwick.unquote(v) for v in VALUES], VALUES
    handled = [lambda v=v: handled_unquote(v) for v in VALUES]
    yield "unquote in an except block", handled, VALUES
    for fn in (tarnwick.parse, tarnwick.unquote):
        name = fn.__name__
        yield f"{name} binding and type errors", [
            failing(fn), failing(fn, "a", "b"), failing(fn, "a", input="b"), failing(fn, foo=1),
            failing(fn, "a", foo=1), failing(fn, **{"input": "a", "x": 1}), failing(fn, b"a"),
            failing(fn, Text("a")), failing(fn, None), failing(fn, 5),
        ], []
    yield "rfc822", [lambda: tarnwick.rfc822(NAIVE), lambda: tarnwick.rfc822(d=AWARE),
                     lambda: tarnwick.rfc822(datetime.date(2024, 1, 1)),
                     lambda: tarnwick.rfc822(DateLike())], [NAIVE, AWARE]
    yield "rfc822 failures", [
        failing(tarnwick.rfc822), failing(tarnwick.rfc822, 1, 2), failing(tarnwick.rfc822, e=1),
        failing(tarnwick.rfc822, NAIVE, d=NAIVE), failing(tarnwick.rfc822, object()),
        failing(tarnwick.rfc822, "2024"),
    ], [NAIVE]
    yield "rfc822 with bad day names", [failing(tarnwick.rfc822, NAIVE)], [NAIVE], rebound("DAYNAMES", ["Mon"])
    yield "rfc822 with a bad __format__", [failing(tarnwick.rfc822, NAIVE)], [NAIVE], \
        rebound("MONTHNAMES", [BadFormat()] * 13)
    yield "rfc822 without MONTHNAMES", [failing(tarnwick.rfc822, NAIVE)], [NAIVE], rebound("MONTHNAMES", None)
    yield "Cookie, str, repr", [
        lambda: tarnwick.Cookie("n", "v"), lambda: tarnwick.Cookie("n", "v", **FULL),
        lambda: tarnwick.Cookie(name="n", value="a b;c", expires=NAIVE), lambda: str(c), lambda: repr(c),
        lambda: str(DERIVED), lambda: repr(tarnwick.Cookie.__new__(tarnwick.Cookie, 1, k=2)),
        lambda: Derived("n", None, max_age=3.9), lambda: c.__init__("n", "v", **FULL),
    ], [AWARE, NAIVE, tarnwick.Cookie, Derived]
    yield "attribute reads, writes and deletes", [
        lambda: (c.name, c.value, c.path, c.domain, c.samesite, c.secure, c.httponly, c.max_age, c.expires),
        lambda: setattr(c, "value", "w"), lambda: setattr(c, "expires", Stamp(2020, 1, 1)),
        lambda: setattr(c, "max_age", 2**32 - 1), lambda: setattr(c, "max_age", IntLike(5)),
        deleting(DERIVED, "domain"), deleting(DERIVED, "max_age"),
        lambda: setattr(DERIVED, "domain", "d"),
    ], [c, DERIVED]
    yield "__init__ binding errors", [
        failing(tarnwick.Cookie), failing(tarnwick.Cookie, "a"), failing(tarnwick.Cookie, value="b"),
        failing(tarnwick.Cookie, *range(10)), failing(tarnwick.Cookie, "a", "b", colour="red"),
        failing(tarnwick.Cookie, "a", "b", name="c"), failing(c.__init__, "a"),
    ], [c]
    refused = [b"x", Text("t"), 1, 2**70]
    yield "str-or-None refusals", [failing(tarnwick.Cookie, v, "b") for v in refused] + \
        [failing(tarnwick.Cookie, "a", "b", samesite=v) for v in refused] + \
        [setting(c, f, v) for f in ("name", "value", "path", "domain", "samesite") for v in refused], \
        refused[:2] + [c]
    yield "instance-or-None refusals", [
        failing(tarnwick.Cookie, "a", "b", secure=1), failing(tarnwick.Cookie, "a", "b", httponly="x"),
        failing(tarnwick.Cookie, "a", "b", expires=datetime.date(2024, 1, 1)),
        setting(c, "secure", 0), setting(c, "httponly", []), setting(c, "expires", "2024"),
        failing(c.__init__, "x", "y", "/p", 5),
    ], [c]
    bad_ages = [-1, 2**32, 2**64, -2**70, "10", None, IndexOnly(), BadInt(), IntLike("s"),
                float("nan"), float("inf"), -1.5, IntLike(-3)]
    yield "max_age refusals", [failing(tarnwick.Cookie, "a", "b", max_age=v) for v in bad_ages] + \
        [setting(c, "max_age", v) for v in bad_ages], bad_ages[:3] + bad_ages[4:] + [c]
    yield "__int__ returning an int subclass, warning ignored", [
        lambda: setattr(c, "max_age", IntLike(TrueInt(3)))], [c], warnings_as("ignore")
    yield "__int__ returning an int subclass, warning raised", [
        setting(c, "max_age", IntLike(TrueInt(3)))], [c], warnings_as("error")
    yield "raising quote", [failing(str, c), failing(repr, c)], [c, raise_lookup], rebound("quote", raise_lookup)
    yield "quote result with a bad __format__", [failing(str, c)], [c], rebound("quote", lambda v: BadFormat())
    yield "no quote", [failing(str, c)], [c], rebound("quote", None)
    controls = [tarnwick.Cookie(*args, **kw) for args, kw in [
        (("a\r\nb", "v"), {}), (("a", "v"), {"domain": "x\x00"}), (("a", "v"), {"path": "/\x7f"}),
        (("a", "v"), {"samesite": "L\nax"})]]
    yield "control-character refusal", [failing(str, k) for k in controls] + [failing(repr, controls[0])], controls
    yield "rendering with a failing date", [failing(str, c)], [c], rebound("DAYNAMES", [])
    yield "pickling", [
        lambda: pickle.loads(pickle.dumps(c)), lambda: pickle.loads(pickle.dumps(DERIVED, 0)),
        lambda: copy.copy(c), lambda: copy.deepcopy(DERIVED), lambda: c.__reduce__(),
        lambda: tarnwick.Cookie.__new__(tarnwick.Cookie).__reduce__(), lambda: c.__setstate__(STATE),
        lambda: DERIVED.__setstate__(STATE + ({"k": 1},)),
        lambda: [tarnwick.__pyx_unpickle_Cookie(Derived, s, STATE + ({},))
                 for s in (*CHECKSUMS, CHECKSUM + 0.5)],
        lambda: tarnwick.__pyx_unpickle_Cookie(__pyx_type=tarnwick.Cookie, __pyx_checksum=CHECKSUM,
                                               __pyx_state=None),
    ], [c, DERIVED, STATE, Derived]
    u = tarnwick.__pyx_unpickle_Cookie
    yield "bad pickle states", [
        failing(u, tarnwick.Cookie, 0, None), failing(u, tarnwick.Cookie, -1, STATE),
        failing(u, tarnwick.Cookie, 2**64, STATE), failing(u, tarnwick.Cookie, "x", STATE),
        failing(u, tarnwick.Cookie, BadInt(), STATE), failing(u, int, CHECKSUM, STATE),
        failing(u, "Cookie", CHECKSUM, STATE), failing(u, tarnwick.Cookie, CHECKSUM, list(STATE)),
        failing(u, tarnwick.Cookie, CHECKSUM, STATE[:8]), failing(u, tarnwick.Cookie, CHECKSUM, ("d", "x")),
        failing(u, tarnwick.Cookie, CHECKSUM, STATE[:3] + (-1,) + STATE[4:]),
        failing(u, Derived, CHECKSUM, STATE + ([1],)), failing(u, Derived, CHECKSUM, STATE + ("ab",)),
        failing(u, tarnwick.Cookie, CHECKSUM), failing(u, tarnwick.Cookie, CHECKSUM, STATE, STATE),
        failing(u, tarnwick.Cookie, CHECKSUM, __pyx_type=Derived),
        failing(c.__setstate__, None), failing(c.__setstate__, list(STATE)),
        failing(c.__setstate__, STATE[:5]), failing(c.__setstate__), failing(c.__reduce__, 1),
        failing(c.__reduce__, k=1), failing(DERIVED.__setstate__, STATE + (5,)),
    ], [c, DERIVED, STATE, Derived, tarnwick.Cookie]
    yield "no unpickle global", [failing(c.__reduce__)], [c], rebound("__pyx_unpickle_Cookie", None)
    # The adapters' native rules; the Werkzeug ones raise on a lone surrogate in a quoted value.
    native = (_native.werkzeug_cookies, _native.werkzeug_mapping, _native.django_cookies)
    yield "adapters' native rules", [lambda fn=fn, h=h: fn(h) for fn in native for h in HEADERS] + [
        failing(_native.werkzeug_cookies, 'a="\ud800"'),
        failing(_native.werkzeug_mapping, 'a="\ud800"'), failing(_native.django_cookies, 5)
    ], HEADERS


def handled_unquote(value):
    try:
        raise KeyError(value)
    except KeyError:
        return tarnwick.unquote(value)


CASES = list(cases())


def run(calls):
    for call in calls:
        call()


def growth(calls, tracked):
    """Allocated blocks gained over ROUNDS rounds, and the reference counts
    of `tracked` before and after."""
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in tracked]
    blocks = sys.getallocatedblocks()
    for _ in range(ROUNDS):
        run(calls)
    gc.collect()
    return sys.getallocatedblocks() - blocks, refs, [sys.getrefcount(obj) for obj in tracked]


@pytest.mark.parametrize("calls, tracked, context", [
    pytest.param(case[1], case[2], case[3] if len(case) > 3 else contextlib.nullcontext(), id=case[0])
    for case in CASES])
def test_no_growth(calls, tracked, context):
    with context:
        for _ in range(WARMUP):
            run(calls)
        # Caches and free lists may still settle during a measurement; a
        # leak shows in every one, so the best of three decides.
        for _ in range(3):
            grown, refs, after = growth(calls, tracked)
            if grown <= SLACK and after == refs:
                break
    assert grown <= SLACK, f"{grown} blocks more after {ROUNDS} rounds"
    assert after == refs
