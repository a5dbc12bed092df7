from datetime import datetime, timedelta, timezone

import pytest

import tarnwick
from tarnwick import Cookie


@pytest.mark.parametrize("kwargs, text", [
    (dict(name="sid", value="abc123"), "sid=abc123; Path=/"),
    (dict(name="q", value="a b"), 'q="a b"; Path=/'),
    (dict(name="q", value="a;b"), 'q="a\\073b"; Path=/'),
    (dict(name="e", value=""), 'e=""; Path=/'),
    (dict(name="n", value=None), "n=None; Path=/"),
    (dict(name=None, value=None, path=None), "None=None"),
    (dict(name="t", value="1", path="", domain="", samesite="", max_age=7),
     "t=1; Max-Age=7"),
    (dict(name="f", value="1", secure=None, httponly=None), "f=1; Path=/"),
    (dict(name="d", value="1", domain="a; b"), "d=1; Domain=a; b; Path=/"),
    (dict(name="a", value="1", secure=True, httponly=True,
          samesite="Strict", domain="x.example", max_age=60),
     "a=1; Max-Age=60; Domain=x.example; Path=/; Secure; HttpOnly; "
     "SameSite=Strict"),
])
def test_examples(kwargs, text):
    assert str(Cookie(**kwargs)) == text


def test_blank_instance():
    assert str(Cookie.__new__(Cookie)) == "None=None"


def test_attribute_order_ignores_the_order_of_assignment():
    c = Cookie("a", "1", path=None)
    c.samesite = "Lax"
    c.httponly = True
    c.secure = True
    c.path = "/p"
    c.domain = "d"
    c.max_age = 9
    assert str(c) == "a=1; Max-Age=9; Domain=d; Path=/p; Secure; HttpOnly; SameSite=Lax"


@pytest.mark.parametrize("max_age", [1, 9, 10, 99, 100, 101, 999, 1000, 10101,
                                     2**31, 1234567890, 4294967295])
def test_max_age_digits(max_age):
    assert str(Cookie("m", "1", path=None, max_age=max_age)) == \
        f"m=1; Max-Age={max_age}"


@pytest.mark.parametrize("name, value, domain", [
    ("n\xe9", "v", "d"),             # Latin-1 name
    ("n", "\u20ac", "d"),            # two-byte value
    ("n", "v", "\U0001f600"),        # four-byte domain
    ("\xe9", "\u20ac", "\U0001f600"),
])
def test_wide_text_is_kept(name, value, domain):
    quoted = tarnwick.quote(value)
    assert str(Cookie(name, value, domain=domain)) == \
        f"{name}={quoted}; Domain={domain}; Path=/"


CONTROLS = ["\x00", "\x08", "\n", "\r", "\x1f", "\x7f"]


@pytest.fixture
def plain_quote(monkeypatch):
    monkeypatch.setattr(tarnwick, "quote", lambda v: v)


@pytest.mark.parametrize("field", ["name", "value", "domain", "path",
                                   "samesite"])
@pytest.mark.parametrize("control", CONTROLS, ids=repr)
def test_control_characters_refused(field, control, plain_quote, entries):
    c = Cookie("n", "v", domain="d", samesite="Lax")
    setattr(c, field, f"x{control}y")
    assert getattr(c, field) == f"x{control}y"  # stored, only rendering refuses
    with pytest.raises(ValueError) as excinfo:
        str(c)
    assert str(excinfo.value) == f"Cookie {field} contains a control character"
    assert entries(excinfo) == ["tarnwick.Cookie.__str__"]
    with pytest.raises(ValueError) as excinfo:
        repr(c)
    assert entries(excinfo) == ["tarnwick.Cookie.__repr__",
                                "tarnwick.Cookie.__str__"]


@pytest.mark.parametrize("text", ["a\tb", "a\x80b", "a\x85b", "a\u2028b", "a b"])
def test_other_characters_pass(text, plain_quote):
    c = Cookie(text, text, path=text, domain=text, samesite=text)
    assert str(c) == f"{text}={text}; Domain={text}; Path={text}; SameSite={text}"


# Texts are scanned several characters at a time: a control must be found
# at every position of texts of every length, and its neighbours in the
# code chart (tab, space, "~", U+0080, U+00FF) never taken for one.
@pytest.mark.parametrize("length", range(1, 41))
def test_control_found_at_every_position(length, plain_quote):
    for char, refused in [("\x00", True), ("\x1f", True), ("\x7f", True),
                          ("\t", False), (" ", False), ("~", False),
                          ("\x80", False), ("\xff", False)]:
        for at in range(length):
            path = "p" * at + char + "p" * (length - at - 1)
            c = Cookie("n", "v", path=path)
            if refused:
                with pytest.raises(ValueError, match="^Cookie path contains"):
                    str(c)
            else:
                assert str(c) == f"n=v; Path={path}"


@pytest.mark.parametrize("wide", ["\u20ac", "\U0001f600"])
def test_control_found_in_wide_text(wide, plain_quote):
    with pytest.raises(ValueError, match="^Cookie path contains"):
        str(Cookie("n", "v", path=f"{wide}\n"))


def test_standard_quote_escapes_controls():
    assert str(Cookie("n", "a\nb")) == 'n="a\\012b"; Path=/'


def test_first_refused_text_in_rendering_order_is_named(plain_quote):
    c = Cookie("n", "v\n", path="\n", domain="\n", samesite="\n")
    with pytest.raises(ValueError, match="^Cookie value "):
        str(c)
    c.value = "v"
    with pytest.raises(ValueError, match="^Cookie domain "):
        str(c)
    c.domain = None
    with pytest.raises(ValueError, match="^Cookie path "):
        str(c)


def test_refused_name_is_checked_before_quote(monkeypatch):
    called = []
    monkeypatch.setattr(tarnwick, "quote", called.append)
    with pytest.raises(ValueError, match="^Cookie name "):
        str(Cookie("a\r\n", "v"))
    assert called == []


class Formatted:
    def __init__(self, result):
        self.result = result

    def __format__(self, spec):
        return self.result


@pytest.mark.parametrize("quote, text", [
    (lambda v: v, "v=a b; Path=/"),
    (lambda v: 5, "v=5; Path=/"),
    (lambda v: None, "v=None; Path=/"),
    (lambda v: Formatted("<f>"), "v=<f>; Path=/"),
])
def test_rebound_quote(quote, text, monkeypatch):
    monkeypatch.setattr(tarnwick, "quote", quote)
    assert str(Cookie("v", "a b")) == text


def quote_raises(v):
    raise KeyError(v)


@pytest.mark.parametrize("quote, exc", [
    (quote_raises, KeyError),
    (lambda v: Formatted(5), TypeError),
    (5, TypeError),
])
def test_rebound_quote_failures(quote, exc, monkeypatch, entries):
    monkeypatch.setattr(tarnwick, "quote", quote)
    with pytest.raises(exc) as excinfo:
        str(Cookie("v", "a"))
    assert entries(excinfo) == ["tarnwick.Cookie.__str__"]


def test_deleted_quote(monkeypatch, entries):
    monkeypatch.delattr(tarnwick, "quote")
    with pytest.raises(NameError) as excinfo:
        str(Cookie("v", "a"))
    assert str(excinfo.value) == "name 'quote' is not defined"
    assert entries(excinfo) == ["tarnwick.Cookie.__str__"]


def test_quote_that_rewrites_the_cookie(monkeypatch):
    c = Cookie("n" * 3, "v", domain="d" * 3)

    def rewriting(v):
        c.name = "other"
        c.domain = "e"
        return v

    monkeypatch.setattr(tarnwick, "quote", rewriting)
    # The name was read before quote ran; the domain after it.
    assert str(c) == "nnn=v; Domain=e; Path=/"


WHEN = datetime(2024, 3, 5, 7, 8, 9)


def test_expires_comes_first():
    c = Cookie("id", "x", domain="intranet", secure=True, httponly=True,
               max_age=3600, expires=WHEN, samesite="Lax")
    assert str(c) == ("id=x; Expires=Tue, 05 Mar 2024 07:08:09 GMT; "
                      "Max-Age=3600; Domain=intranet; Path=/; Secure; "
                      "HttpOnly; SameSite=Lax")


def test_aware_expires_is_rendered_in_utc():
    when = datetime(2024, 3, 5, 9, 8, 9, tzinfo=timezone(timedelta(hours=2)))
    assert str(Cookie("a", "1", path=None, expires=when)) == \
        "a=1; Expires=Tue, 05 Mar 2024 07:08:09 GMT"


def test_deleting_with_the_earliest_date_writes_a_full_year():
    assert str(Cookie("sid", "", expires=datetime.min)) == \
        'sid=""; Expires=Mon, 01 Jan 0001 00:00:00 GMT; Path=/'


def test_expires_ignores_rebound_rfc822_but_follows_daynames(monkeypatch):
    c = Cookie("a", "1", path=None, expires=WHEN)
    monkeypatch.setattr(tarnwick, "rfc822", lambda d: "never")
    assert str(c) == "a=1; Expires=Tue, 05 Mar 2024 07:08:09 GMT"
    monkeypatch.setattr(tarnwick, "DAYNAMES", ["D"] * 7)
    assert str(c) == "a=1; Expires=D, 05 Mar 2024 07:08:09 GMT"


class Falsy(datetime):
    def __bool__(self):
        return False


class Truthless(datetime):
    def __bool__(self):
        raise KeyError("bool")


class Stamped(datetime):
    def __init__(self, *args, result=None):
        self.result = result

    def __new__(cls, *args, result=None):
        return super().__new__(cls, *args)

    def strftime(self, fmt):
        return self.result


def test_expires_follows_truth_and_format():
    assert str(Cookie("a", "1", path=None, expires=Falsy(2024, 1, 1))) == "a=1"
    stamped = Stamped(2024, 1, 1, result=42)
    assert str(Cookie("a", "1", path=None, expires=stamped)) == "a=1; Expires=42"


def test_control_character_in_expires(entries):
    c = Cookie("a", "1", expires=Stamped(2024, 1, 1, result="x\r\nSet-Cookie: y"))
    with pytest.raises(ValueError) as excinfo:
        str(c)
    assert str(excinfo.value) == "Cookie expires contains a control character"
    assert entries(excinfo) == ["tarnwick.Cookie.__str__"]


@pytest.mark.parametrize("expires, table, exc, tail", [
    (Truthless(2024, 1, 1), None, KeyError, []),
    (Stamped(2024, 1, 1, result=Formatted(1)), None, TypeError, []),
    (WHEN, "MONTHNAMES", NameError, ["tarnwick.rfc822"]),
])
def test_expires_failures(expires, table, exc, tail, monkeypatch, entries):
    if table:
        monkeypatch.delattr(tarnwick, table)
    with pytest.raises(exc) as excinfo:
        str(Cookie("a", "1", expires=expires))
    assert entries(excinfo) == ["tarnwick.Cookie.__str__", *tail]
