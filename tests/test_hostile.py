"""Python code that runs inside a call of the module and changes or drops
what the call is working on: the call must see a consistent object and the
process must survive (the sanitizer run turns any stale read into a failure).
"""

import datetime
import gc
import pickle
import subprocess
import sys
import textwrap

import pytest

import tarnwick
from tarnwick import Cookie

CHECKSUM = 0x3B879A2
UNPICKLE = tarnwick.__pyx_unpickle_Cookie


def long_text(prefix):
    # Made at run time, so that freeing it returns real heap memory.
    return "".join([prefix, "x" * 50])


def churn():
    # Reuses freed memory, so that a stale pointer reads other data.
    return [bytearray(b"\xff" * 93) for _ in range(1000)]


def referring_dicts(obj, key):
    return [d for d in gc.get_referrers(obj) if type(d) is dict and key in d]


class CollidingKey(str):
    """A keyword whose hash matches a parameter's, so that looking that
    parameter up runs this __eq__, which empties the keyword dictionary."""

    def __hash__(self):
        return hash("domain")

    def __eq__(self, other):
        for d in referring_dicts(self, "path"):
            d.clear()
        return False


def test_keyword_eq_frees_a_bound_value():
    c = Cookie("n", "v", **{"path": long_text("/p"), CollidingKey("zz"): 1})
    churn()
    assert str(c) == "n=v; Path=/p" + "x" * 50


@pytest.fixture
def cookie():
    return Cookie(long_text("n"), long_text("v"), path=long_text("/p"),
                  domain=long_text("d"), samesite=long_text("s"))


@pytest.fixture
def restore_globals():
    saved = {k: getattr(tarnwick, k) for k in ("quote", "DAYNAMES", "MONTHNAMES")}
    yield
    for k, v in saved.items():
        setattr(tarnwick, k, v)


def strip(c):
    """Replaces every field of c, freeing what it held."""
    for f in ("name", "value", "path", "domain", "samesite"):
        setattr(c, f, None)
    c.expires = None
    c.max_age = 0
    churn()


class Meddling(datetime.datetime):
    """A date-time whose methods strip the cookie given to it."""
    victim = None
    hook = "utcoffset"

    def meddle(self, name):
        if self.hook == name and Meddling.victim is not None:
            v, Meddling.victim = Meddling.victim, None
            strip(v)

    def utcoffset(self):
        self.meddle("utcoffset")
        return super().utcoffset()

    def weekday(self):
        self.meddle("weekday")
        return super().weekday()

    def strftime(self, fmt):
        self.meddle("strftime")
        return super().strftime(fmt)


DATE = "Expires=Tue, 05 Mar 2024 07:08:09 GMT; "


@pytest.mark.parametrize("hook", ["utcoffset", "weekday", "strftime"])
def test_date_methods_strip_the_cookie_while_it_renders(cookie, hook):
    d = Meddling(2024, 3, 5, 7, 8, 9)
    d.hook = hook
    cookie.expires = d
    Meddling.victim = cookie
    # The head was read before the date ran; later fields as they are now.
    assert str(cookie) == "n" + "x" * 50 + "=v" + "x" * 50 + "; " + DATE[:-2]
    assert str(cookie) == "None=None"


class Stripping:
    """An object whose __int__ or __format__ strips a cookie."""

    def __init__(self, victim, result):
        self.victim = victim
        self.result = result

    def __int__(self):
        strip(self.victim)
        return self.result

    def __format__(self, spec):
        strip(self.victim)
        return self.result


def test_quote_strips_the_cookie(cookie, restore_globals):
    tarnwick.quote = lambda v: (strip(cookie), v.upper())[1]
    assert str(cookie) == "n" + "x" * 50 + "=V" + "X" * 50


def test_day_name_format_strips_the_cookie(cookie, restore_globals):
    cookie.expires = datetime.datetime(2024, 3, 5, 7, 8, 9)
    tarnwick.DAYNAMES = [Stripping(cookie, "Day")] * 7
    assert str(cookie).endswith("; Expires=Day, 05 Mar 2024 07:08:09 GMT")


def test_int_strips_during_max_age_assignment(cookie):
    cookie.max_age = Stripping(cookie, 60)
    assert cookie.max_age == 60 and cookie.name is None


def test_int_frees_init_arguments():
    """__int__ of max_age empties the keyword dictionary that __init__ reads."""

    class Clearing:
        def __int__(self):
            for d in referring_dicts(self, "domain"):
                d.clear()
            churn()
            return 5

    c = Cookie("n", "v", domain=long_text("d"), max_age=Clearing(),
               samesite=long_text("s"))
    assert str(c) == "n=v; Max-Age=5; Domain=d" + "x" * 50 + "; Path=/; SameSite=s" + "x" * 50


def fields(c):
    return (c.name, c.value, c.path, c.domain, c.samesite, c.secure,
            c.httponly, c.max_age, c.expires)


def state(max_age):
    # domain, expires, httponly, max_age, name, path, samesite, secure, value
    return (long_text("d"), None, True, max_age, "n", "/", None, False, "v")


class Sub(Cookie):
    pass


def strip_restoring():
    """Strips every Sub whose state is being restored (domain comes first)."""
    for obj in gc.get_objects():
        if type(obj) is Sub and obj.domain == long_text("d"):
            strip(obj)


class StrippingInt:
    def __int__(self):
        strip_restoring()
        return 7


class StrippingMapping:
    """An instance dictionary state read through keys() and []."""

    def keys(self):
        strip_restoring()
        return ["extra"]

    def __getitem__(self, key):
        return 1


@pytest.mark.parametrize("route", ["setstate", "unpickle"])
def test_state_int_strips_the_object(route):
    s = (long_text("d"), None, True, StrippingInt(), "n", "/", None, False, "v")
    if route == "setstate":
        obj = Sub("a", "b")
        obj.__setstate__(s)
    else:
        obj = UNPICKLE(Sub, CHECKSUM, s)
    # The fields after max_age are restored over what the hook left.
    assert fields(obj) == ("n", "v", "/", None, None, False, True, 7, None)


def test_unpickle_dict_update_strips_the_object():
    s = state(1) + (StrippingMapping(),)
    obj = UNPICKLE(Sub, CHECKSUM, s)
    assert obj.extra == 1 and fields(obj)[:2] == (None, None)


class Unreadable(Cookie):
    @property
    def __dict__(self):
        raise MemoryError


class Refusing(Cookie):
    def __getattribute__(self, name):
        if name == "__dict__":
            raise RuntimeError("no dict today")
        return super().__getattribute__(name)


@pytest.mark.parametrize("cls, exc", [(Unreadable, MemoryError),
                                      (Refusing, RuntimeError)])
def test_unreadable_instance_dict_is_not_dropped(cls, exc, entries):
    with pytest.raises(exc) as excinfo:
        UNPICKLE(cls, CHECKSUM, state(1) + ({"extra": 1},))
    assert entries(excinfo) == ["tarnwick.__pyx_unpickle_Cookie",
                                "tarnwick.__pyx_unpickle_Cookie__set_state"]


def test_absent_instance_dict_is_still_skipped():
    c = UNPICKLE(Cookie, CHECKSUM, state(1) + ({"extra": 1},))
    assert fields(c)[:2] == ("n", "v")


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)


def test_replaced_datetime_type_is_not_read_as_one():
    r = run_python("""
        import datetime
        real = datetime.datetime

        class Fake:
            def utcoffset(self): return None
            def weekday(self): return 1
            month = 3
            def strftime(self, fmt): return fmt

        class Bare:
            pass

        datetime.datetime = Fake
        import tarnwick
        datetime.datetime = real
        print(tarnwick.rfc822(Fake()))
        print(str(tarnwick.Cookie("a", "b", expires=Fake())))
        try:
            tarnwick.rfc822(Bare())
        except AttributeError as e:
            print(type(e).__name__)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "Tue, %d Mar %Y %H:%M:%S GMT",
        "a=b; Expires=Tue, %d Mar %Y %H:%M:%S GMT; Path=/",
        "AttributeError"]
