"""The README's table "Coming from another library", row by row against the real libraries:
each cell is what that library gives here, run, not remembered."""

import datetime
import http.cookies
import importlib.util
import io
import re
import sys

import pytest

import tarnwick

PEERS = ["tarnwick", "SimpleCookie", "Werkzeug", "Django", "Starlette"]
NEEDS = {"Werkzeug": "werkzeug", "Django": "django", "Starlette": "starlette"}
TRACKERS = "; ".join(f"_t{i}=" + "x" * 40 for i in range(100))


class Str(str):
    pass


# -- reading: the header text as each library's request object reads it ---------------------------

def environ(raw):
    """A WSGI environ whose Cookie header came as the bytes `raw`: WSGI text is Latin-1."""
    return {"REQUEST_METHOD": "GET", "SERVER_NAME": "h", "SERVER_PORT": "80", "PATH_INFO": "/",
            "wsgi.url_scheme": "http", "HTTP_COOKIE": raw.decode("latin-1")}


def read(peer, header):
    """The cookies that `peer` gives for `header` (str: the text; bytes: sent as those bytes)."""
    raw = header.encode() if isinstance(header, str) else header
    if peer == "tarnwick":
        return tarnwick.parse(header if isinstance(header, str) else raw.decode("latin-1"))
    if peer == "SimpleCookie":
        jar = http.cookies.SimpleCookie()
        jar.load(header if isinstance(header, str) else raw.decode("latin-1"))
        return {k: m.value for k, m in jar.items()}
    if peer == "Werkzeug":
        from werkzeug.wrappers import Request
        if isinstance(header, str) and type(header) is not str:
            from werkzeug.sansio.http import parse_cookie
            return dict(parse_cookie(header))
        return dict(Request(environ(raw)).cookies)
    if peer == "Django":
        from django.core.handlers.wsgi import WSGIRequest
        from django.http import parse_cookie
        if isinstance(header, str) and type(header) is not str:
            return parse_cookie(header)
        return WSGIRequest({**environ(raw), "wsgi.input": io.BytesIO()}).COOKIES
    from starlette.requests import Request, cookie_parser
    if isinstance(header, str) and type(header) is not str:
        return cookie_parser(header)
    return Request({"type": "http", "headers": [(b"cookie", raw)]}).cookies


def value(name):
    return lambda cookies: cookies.get(name, "—")


def names(cookies):
    return sorted(cookies)


READ_ROWS = [
    # header, what is shown of the result, {peer: that}
    (TRACKERS + "; sessionid=s", value("sessionid"),
     dict.fromkeys(PEERS, "s") | {"tarnwick": "—"}),
    ("sessionid=real; pref=x,sessionid=evil", lambda c: (c.get("sessionid"), c.get("pref")),
     dict.fromkeys(PEERS, ("real", "x,sessionid=evil")) | {"tarnwick": ("evil", "x")}),
    ("a=1; a=2", value("a"), dict.fromkeys(PEERS, "2") | {"Werkzeug": "1"}),
    ('"__Host-sid"=evil', names,
     {"tarnwick": ["__Host-sid"], "SimpleCookie": [], "Werkzeug": [], "Django": ['"__Host-sid"'],
      "Starlette": ['"__Host-sid"']}),
    ('pref=a"b; sessionid=s3cr3t', lambda c: (names(c), c.get("pref")),
     {"tarnwick": (["pref"], 'a"b; sessionid=s3cr3t'), "SimpleCookie": ([], None),
      "Werkzeug": (["sessionid"], None), "Django": (["pref", "sessionid"], 'a"b'),
      "Starlette": (["pref", "sessionid"], 'a"b')}),
    ("e=%41", value("e"), dict.fromkeys(PEERS, "%41") | {"tarnwick": "A"}),
    ("list=a,b,c", value("list"), dict.fromkeys(PEERS, "a,b,c") | {"tarnwick": "a"}),
    ("n=%E9", value("n"), dict.fromkeys(PEERS, "%E9") | {"tarnwick": "—"}),
    ("name=Zoë".encode(), value("name"),
     dict.fromkeys(PEERS, "ZoÃ«") | {"SimpleCookie": "—", "Django": "Zoë"}),
    ("a=1; flag; b=2", lambda c: sorted(c.items()),
     {"tarnwick": [("a", "1"), ("b", "2")], "SimpleCookie": [],
      "Werkzeug": [("a", "1"), ("b", "2"), ("flag", "")],
      "Django": [("", "flag"), ("a", "1"), ("b", "2")],
      "Starlette": [("", "flag"), ("a", "1"), ("b", "2")]}),
    (Str("a=1"), value("a"), dict.fromkeys(PEERS, "1") | {"tarnwick": TypeError}),
]


def needs(peer):
    if peer in NEEDS and importlib.util.find_spec(NEEDS[peer]) is None:
        pytest.skip(f"{NEEDS[peer]} is not installed")


def outcome(call):
    try:
        return call()
    except TypeError:
        return TypeError


@pytest.mark.parametrize("peer", PEERS)
@pytest.mark.parametrize("header, shown, expected", READ_ROWS,
                         ids=[repr(r[0])[:40] for r in READ_ROWS])
def test_reading(peer, header, shown, expected):
    needs(peer)
    got = outcome(lambda: read(peer, header))
    assert (got if got is TypeError else shown(got)) == expected[peer]


# -- writing: one cookie through each library's own call ------------------------------------------

def write(peer, name, value, **attrs):
    """The Set-Cookie text that `peer` writes, attributes given as tarnwick names them."""
    if peer == "tarnwick":
        return str(tarnwick.Cookie(name, value, **attrs))
    if peer == "SimpleCookie":
        jar = http.cookies.SimpleCookie()
        jar[name] = value
        for k, v in attrs.items():
            jar[name][k.replace("_", "-")] = v
        return jar[name].OutputString()
    if peer == "Werkzeug":
        from werkzeug.http import dump_cookie
        return dump_cookie(name, value, **attrs)
    if peer == "Django":
        from django.http import HttpResponse
        response = HttpResponse()
        response.set_cookie(name, value, **attrs)
        return response.cookies[name].OutputString()
    from starlette.responses import Response
    response = Response()
    response.set_cookie(name, value, **attrs)
    return response.headers["set-cookie"]


def attributes(text):
    """The attributes of a Set-Cookie text, past the name and value; an Expires date (which
    moves with the clock) shown as "Expires"."""
    return re.sub(r"(?i); expires=[^;]*", "; Expires", text).split("; ")[1:]


WRITE_ROWS = [
    # attributes, {peer: the attributes written, or the exception}
    ({"max_age": 0}, {"tarnwick": ["Path=/"], "SimpleCookie": ["Max-Age=0"],
                      "Werkzeug": ["Expires", "Max-Age=0", "Path=/"],
                      "Django": ["Expires", "Max-Age=0", "Path=/"],
                      "Starlette": ["Max-Age=0", "Path=/", "SameSite=lax"]}),
    ({"secure": 1}, {"tarnwick": TypeError, "SimpleCookie": ["Secure"],
                     "Werkzeug": ["Secure=1", "Path=/"], "Django": ["Path=/", "Secure"],
                     "Starlette": ["Path=/", "SameSite=lax", "Secure"]}),
    ({"max_age": "60"}, {"tarnwick": TypeError, "SimpleCookie": ["Max-Age=60"],
                         "Werkzeug": TypeError, "Django": TypeError,
                         "Starlette": ["Max-Age=60", "Path=/", "SameSite=lax"]}),
    ({}, {"tarnwick": ["Path=/"], "SimpleCookie": [], "Werkzeug": ["Path=/"],
          "Django": ["Path=/"], "Starlette": ["Path=/", "SameSite=lax"]}),
]


@pytest.mark.parametrize("peer", PEERS)
@pytest.mark.parametrize("attrs, expected", WRITE_ROWS, ids=[repr(r[0]) for r in WRITE_ROWS])
def test_writing(peer, attrs, expected):
    needs(peer)
    got = outcome(lambda: write(peer, "sid", "abc", **attrs))
    assert (got if got is TypeError else attributes(got)) == expected[peer]


@pytest.mark.parametrize("peer, text", [
    ("tarnwick", "sid=x; Path=/; Domain=evil.example"),
    ("SimpleCookie", "sid=x; Path=/; Domain=evil.example"),
    ("Werkzeug", "sid=x; Path=/%3B%20Domain=evil.example"),
    ("Django", "sid=x; Path=/; Domain=evil.example"),
    ("Starlette", "sid=x; Path=/; Domain=evil.example; SameSite=lax"),
])
def test_writing_path_verbatim(peer, text):
    needs(peer)
    assert write(peer, "sid", "x", path="/; Domain=evil.example") == text


@pytest.mark.parametrize("peer, written", [
    ("tarnwick", "sid=None; Path=/"), ("SimpleCookie", "sid=None"), ("Werkzeug", TypeError),
    ("Django", "sid=None; Path=/"), ("Starlette", "sid=None; Path=/; SameSite=lax"),
])
def test_writing_none_value(peer, written):
    needs(peer)
    assert outcome(lambda: write(peer, "sid", None)) == written


@pytest.mark.parametrize("peer, accepted", [
    ("tarnwick", TypeError), ("SimpleCookie", "sid=abc"), ("Werkzeug", "sid=abc; Path=/"),
    ("Django", "sid=abc; Path=/"), ("Starlette", "sid=abc; Path=/; SameSite=lax"),
])
def test_writing_str_subclass(peer, accepted):
    needs(peer)
    assert outcome(lambda: write(peer, "sid", Str("abc"))) == accepted


# Python 3.14 gave http.cookies a Partitioned attribute, and Starlette writes
# it through http.cookies: those two cells depend on the version.
@pytest.mark.parametrize("peer, before_314, since_314", [
    ("tarnwick", TypeError, TypeError), ("SimpleCookie", "absent", "Partitioned"),
    ("Werkzeug", "Partitioned", "Partitioned"), ("Django", TypeError, TypeError),
    ("Starlette", ValueError, "Partitioned"),
])
def test_partitioned(peer, before_314, since_314):
    needs(peer)
    if peer == "SimpleCookie":
        got = "Partitioned" if "partitioned" in http.cookies.Morsel._reserved else "absent"
    else:
        try:
            got = outcome(lambda: write(peer, "sid", "abc", partitioned=True))
        except ValueError as e:  # Starlette before Python 3.14
            assert "3.14" in str(e)
            got = ValueError
        if isinstance(got, str) and "Partitioned" in got:
            got = "Partitioned"
    assert got == (since_314 if sys.version_info >= (3, 14) else before_314)


@pytest.mark.parametrize("peer, response", [
    ("Werkzeug", "werkzeug.wrappers:Response"), ("Django", "django.http:HttpResponse"),
    ("Starlette", "starlette.responses:Response"),
])
def test_deleting(peer, response):
    needs(peer)
    module, name = response.split(":")
    assert callable(getattr(getattr(importlib.import_module(module), name), "delete_cookie"))


def test_deleting_by_expires():
    # Neither tarnwick nor SimpleCookie has a delete call: an expires in the past does it.
    text = str(tarnwick.Cookie("sid", "", expires=datetime.datetime(2000, 1, 1)))
    assert text == 'sid=""; Expires=Sat, 01 Jan 2000 00:00:00 GMT; Path=/'
    assert not hasattr(tarnwick.Cookie, "delete_cookie")
    assert not hasattr(http.cookies.SimpleCookie, "delete_cookie")
