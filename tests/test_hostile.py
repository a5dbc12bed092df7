"""Python code that runs inside a call of the module and changes or drops
what the call is working on: the call must see a consistent object and the
process must survive (the sanitizer run turns any stale read into a failure).
"""

import datetime
import gc
import subprocess
import sys
import textwrap

import pytest

import tarnwick
from layout import SHA256 as CHECKSUM
from tarnwick import Cookie

UNPICKLE = tarnwick.__pyx_unpickle_Cookie


def long_text(prefix):
    # Made at run time, so that freeing it returns real heap memory.
    return "".join([prefix, "x" * 50])


def churn():
    # Reuses freed memory, so that a stale pointer reads other data.
    return [bytearray(b"\xff" * 93) for _ in range(1000)]


def referring_dicts(obj, key):
    return [d for d in gc.get_referrers(obj) if type(d) is dict and key in d]


def strip(c):
    """Replaces every field of c, freeing what it held."""
    for f in ("name", "value", "path", "domain", "samesite"):
        setattr(c, f, None)
    c.expires = None
    c.max_age = 0
    churn()


def victim():
    return Cookie(long_text("n"), long_text("v"), path=long_text("/p"),
                  domain=long_text("d"), samesite=long_text("s"))


HEAD = long_text("n") + "=" + long_text("v")
WHEN = "Tue, 05 Mar 2024 07:08:09 GMT"


class Meddling(datetime.datetime):
    """A date-time whose method named by `hook` strips `victim`."""

    def meddle(self, name):
        if getattr(self, "hook", None) == name:
            del self.hook
            strip(self.victim)

    def utcoffset(self):
        self.meddle("utcoffset")
        return super().utcoffset()

    def weekday(self):
        self.meddle("weekday")
        return super().weekday()

    def strftime(self, fmt):
        self.meddle("strftime")
        return super().strftime(fmt)


def date_method(hook):
    def run():
        c = victim()
        d = Meddling(2024, 3, 5, 7, 8, 9)
        d.hook, d.victim = hook, c
        c.expires = d
        return str(c)
    return run


def global_quote():
    c = victim()
    tarnwick.quote = lambda v: (strip(c), v.upper())[1]
    return str(c)


class Stripping:
    """__int__ and __format__ strip the cookie given."""

    def __init__(self, cookie, result):
        self.cookie = cookie
        self.result = result

    def __int__(self):
        strip(self.cookie)
        return self.result

    def __format__(self, spec):
        strip(self.cookie)
        return self.result


def day_name_format():
    c = victim()
    c.expires = datetime.datetime(2024, 3, 5, 7, 8, 9)
    tarnwick.DAYNAMES = [Stripping(c, "Day")] * 7
    return str(c)


def max_age_int():
    c = victim()
    c.max_age = Stripping(c, 60)
    return c.max_age, c.name


class Clearing:
    """__int__ empties the keyword dictionary that holds it."""

    def __int__(self):
        for d in referring_dicts(self, "domain"):
            d.clear()
        churn()
        return 5


def init_int_clears_keywords():
    return str(Cookie("n", "v", domain=long_text("d"), max_age=Clearing(),
                      samesite=long_text("s")))


class CollidingKey(str):
    """A keyword whose hash matches a parameter's, so that looking that
    parameter up runs this __eq__, which empties the keyword dictionary."""

    def __hash__(self):
        return hash("domain")

    def __eq__(self, other):
        for d in referring_dicts(self, "path"):
            d.clear()
        return False


def init_keyword_eq():
    c = Cookie("n", "v", **{"path": long_text("/p"), CollidingKey("zz"): 1})
    churn()
    return str(c)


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
    """An instance dictionary state, read through keys() and []."""

    def keys(self):
        strip_restoring()
        return ["extra"]

    def __getitem__(self, key):
        return 1


def setstate_int():
    obj = Sub("a", "b")
    obj.__setstate__(state(StrippingInt()))
    return fields(obj)


def unpickle_int():
    return fields(UNPICKLE(Sub, CHECKSUM, state(StrippingInt())))


def unpickle_dict():
    obj = UNPICKLE(Sub, CHECKSUM, state(1) + (StrippingMapping(),))
    return obj.extra, fields(obj)[:2]


# The fields after max_age are restored over what the hook left.
RESTORED = ("n", "v", "/", None, None, False, True, 7, None)

# What runs inside the call, the call, and what it must give. Fields read
# before the Python code ran keep their values; later ones are read anew.
REENTRANT = [
    ("global quote", global_quote, long_text("n") + "=" + long_text("v").upper()),
    ("datetime utcoffset", date_method("utcoffset"), f"{HEAD}; Expires={WHEN}"),
    ("datetime weekday", date_method("weekday"), f"{HEAD}; Expires={WHEN}"),
    ("datetime strftime", date_method("strftime"), f"{HEAD}; Expires={WHEN}"),
    ("day name __format__", day_name_format,
     f"{HEAD}; Expires=Day, 05 Mar 2024 07:08:09 GMT"),
    ("max_age __int__", max_age_int, (60, None)),
    ("__init__ keywords freed by __int__", init_int_clears_keywords,
     "n=v; Max-Age=5; Domain=" + long_text("d") + "; Path=/; SameSite="
     + long_text("s")),
    ("__init__ keywords freed by __eq__", init_keyword_eq,
     "n=v; Path=" + long_text("/p")),
    ("__setstate__ element __int__", setstate_int, RESTORED),
    ("__pyx_unpickle_Cookie element __int__", unpickle_int, RESTORED),
    ("__pyx_unpickle_Cookie instance dictionary", unpickle_dict,
     (1, (None, None))),
]


@pytest.fixture
def restore_globals():
    saved = {k: getattr(tarnwick, k) for k in ("quote", "DAYNAMES")}
    yield
    for k, v in saved.items():
        setattr(tarnwick, k, v)


@pytest.mark.parametrize("run, expected", [case[1:] for case in REENTRANT],
                         ids=[case[0] for case in REENTRANT])
def test_reentrant(run, expected, restore_globals):
    assert run() == expected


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


# A chr rebound before the import (the module looks it up once then) that
# gives what the real one never does. `\1_2` is octal text that plain digit
# reading leaves to int(t, 8) and chr. Long values reach past any buffer
# sized for header values, in each storage width of the input.
WIDE_CHR = [
    ('"\\u20ac"', "\u20ac"),
    ('"\\xe9"', "\xe9"),
    ('"\\U0001f600"', "\U0001f600"),
    ('"A"', "A"),
]
CHR_INPUTS = ["x\\1_2", "\\1_2", "x" * 3990 + "\\1_2", "x" * 5000 + "\\1_2",
              "\\1_2" + "x" * 5000, "\u0100" * 3000 + "\\1_2", "\U00010000" * 1500 + "\\1_2%41",
              "%C3%A9" * 10 + "\\1_2"]


@pytest.mark.parametrize("gives, char", WIDE_CHR, ids=[repr(c) for _, c in WIDE_CHR])
def test_rebound_chr_gives_canonical_strings(gives, char):
    r = run_python(f"""
        import builtins, http.cookies, sys
        real = builtins.chr
        builtins.chr = lambda i: {gives}
        import tarnwick
        builtins.chr = real

        def show(got):
            fresh = "".join(list(got))
            canonical = sys.getsizeof(got) == sys.getsizeof(fresh)
            print(canonical, ascii(got[:3]), len(got), got == fresh and hash(got) == hash(fresh))

        for text in {CHR_INPUTS!r}:
            show(tarnwick.unquote(text))
            if len(text) < 4000:  # parse reads the first 4096 characters
                show(tarnwick.parse("a=" + text + "; b=1")["a"])
    """)
    assert r.returncode == 0, r.stderr
    import urllib.parse
    lines = []
    for text in CHR_INPUTS:
        want = urllib.parse.unquote(text.replace("\\1_2", char))
        lines += [f"True {ascii(want[:3])} {len(want)} True"] * (1 + (len(text) < 4000))
    assert r.stdout.splitlines() == lines


@pytest.mark.parametrize("gives", ["5", '"ab"', '""', "None"])
def test_rebound_chr_giving_no_character_is_a_type_error(gives):
    r = run_python(f"""
        import builtins, http.cookies
        real = builtins.chr
        builtins.chr = lambda i: {gives}
        import tarnwick
        builtins.chr = real
        for call in (lambda: tarnwick.unquote("x\\\\1_2"), lambda: tarnwick.parse("a=\\\\1_2")):
            try:
                call()
            except TypeError as e:
                print(type(e).__name__, e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["TypeError chr() gave no single character"] * 2
