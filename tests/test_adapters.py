"""The framework adapters of tarnwick_adapters, each in its real framework: through the
framework's own test client, and as a real server on 127.0.0.1 driven by urllib with a cookie
jar. The same app without the adapter is the reference for what the framework itself reads."""

import asyncio
import http.client
import http.cookiejar
import http.cookies
import importlib.util
import json
import pickle
import socket
import threading
import time
import urllib.error
import urllib.request
import wsgiref.simple_server
from typing import NamedTuple

import pytest

import tarnwick
import tarnwick_adapters

TIMEOUT = 20
TRACKERS = "; ".join(f"_t{i}=" + "x" * 40 for i in range(100))
OVERSIZED = TRACKERS + "; sessionid=s3cr3t"
assert len(OVERSIZED) > tarnwick_adapters.LIMIT


def have(*modules):
    return all(importlib.util.find_spec(m) is not None for m in modules)


def answer(cookies):
    """What every test app answers: its cookies and their type as JSON, and two cookies to set,
    one of them a visit counter that a tampered value cannot break."""
    text = cookies.get("visits", "")
    visits = (int(text) if text.isascii() and text.isdigit() and len(text) < 10 else 0) + 1
    # Every pair in the order the type keeps: a multi-dict's repeats too.
    pairs = list(cookies.items(multi=True) if hasattr(cookies, "getlist") else cookies.items())
    body = json.dumps({"type": type(cookies).__name__, "cookies": dict(cookies), "pairs": pairs})
    return body, [tarnwick.Cookie("visits", str(visits), max_age=3600, httponly=True),
                  tarnwick.Cookie("theme", "dark mode", samesite="Lax")]


def respond(cookies, response_class, set_cookie, **kwargs):
    """The response of answer(), built with the framework's class and the adapter's set_cookie."""
    body, sent = answer(cookies)
    response = response_class(body, **kwargs)
    for cookie in sent:
        set_cookie(response, cookie)
    return response


class Reply(NamedTuple):
    status: int
    body: dict | None      # the JSON of answer(), None for an error status
    set_cookie: list[str]  # the Set-Cookie header values, in order


def reply(status, text, set_cookie):
    return Reply(status, json.loads(text) if status == 200 else None, list(set_cookie))


# -- the frameworks -------------------------------------------------------------------------------
# Each builds its test app, with the adapter wired as its docstring tells a user (its `rules` and
# `oversize` choices given) or with the framework's own cookie reading, and offers its own test
# client: get(raw) sends `raw` as the Cookie header's bytes, get() sends what the client's jar
# holds.

class Werkzeug:
    modules = ("werkzeug",)
    kind = "wsgi"
    own_type = "ImmutableMultiDict"

    def app(self, oversize="fallback", adapter=True, rules="framework"):
        from werkzeug.wrappers import Request, Response

        from tarnwick_adapters.werkzeug import Request as Adapted, set_cookie

        class Chosen(Adapted):
            cookie_oversize = oversize
            cookie_rules = rules

        @(Chosen if adapter else Request).application
        def app(request):
            return respond(request.cookies, Response, set_cookie, mimetype="application/json")
        return app

    def client(self, oversize="fallback", adapter=True, rules="framework"):
        from werkzeug.test import Client
        app = self.app(oversize, adapter, rules)
        return WerkzeugClient(Client(app), Client(app, use_cookies=False))


class Flask(Werkzeug):
    modules = ("flask",)
    secret_key: str | None = None

    def app(self, oversize="fallback", adapter=True, rules="framework"):
        import flask

        from tarnwick_adapters.flask import init_app, set_cookie

        app = flask.Flask(__name__)
        # With a key, Flask opens the session, which reads the cookies, before its error
        # handling starts.
        app.secret_key = self.secret_key
        if adapter:
            init_app(app, rules=rules, oversize=oversize)

        @app.get("/")
        def index():
            return respond(flask.request.cookies, flask.Response, set_cookie,
                           mimetype="application/json")
        return app

    def client(self, oversize="fallback", adapter=True, rules="framework"):
        app = self.app(oversize, adapter, rules)
        return WerkzeugClient(app.test_client(), app.test_client(use_cookies=False))


class FlaskSessions(Flask):
    secret_key = "a key for the session cookie"


class WerkzeugClient:
    def __init__(self, client, jarless):
        self.client = client
        self.jarless = jarless  # a client with a jar replaces a hand-made Cookie header

    def get(self, raw=None):
        if raw is None:
            r = self.client.get("/")
        else:
            r = self.jarless.get("/", environ_overrides={"HTTP_COOKIE": raw.decode("latin-1")})
        return reply(r.status_code, r.get_data(as_text=True), r.headers.getlist("Set-Cookie"))


class Django:
    modules = ("django",)
    kind = "wsgi"
    own_type = "dict"

    def settings(self, oversize, adapter, rules):
        from django.test import override_settings
        return override_settings(TARNWICK_COOKIE_OVERSIZE=oversize, TARNWICK_COOKIE_RULES=rules,
                                 MIDDLEWARE=[DJANGO_MIDDLEWARE] if adapter else [])

    def app(self, oversize="fallback", adapter=True, rules="framework"):
        from django.core.wsgi import get_wsgi_application
        with self.settings(oversize, adapter, rules):  # read when the handler is made
            return get_wsgi_application()

    def client(self, oversize="fallback", adapter=True, rules="framework"):
        from django.test import Client
        return DjangoClient(Client(), self.settings(oversize, adapter, rules))


class DjangoClient:
    def __init__(self, client, settings):
        self.client = client
        self.settings = settings

    def get(self, raw=None):
        with self.settings:  # the client's handler loads the middleware on its first request
            r = self.client.get("/") if raw is None else \
                self.client.get("/", HTTP_COOKIE=raw.decode("latin-1"))
        return django_reply(r)


def django_reply(r):
    # Django writes each morsel's OutputString() as one Set-Cookie header.
    return reply(r.status_code, r.content.decode(), [m.OutputString() for m in r.cookies.values()])


class DjangoASGI(Django):
    kind = "asgi"

    def app(self, oversize="fallback", adapter=True, rules="framework"):
        from django.core.asgi import get_asgi_application
        with self.settings(oversize, adapter, rules):
            return get_asgi_application()

    def client(self, oversize="fallback", adapter=True, rules="framework"):
        from django.test import AsyncClient
        return DjangoAsyncClient(AsyncClient(), self.settings(oversize, adapter, rules))


class DjangoAsyncClient(DjangoClient):
    def get(self, raw=None):
        async def request():
            if raw is None:
                return await self.client.get("/")
            # AsyncClient sends these headers as their Latin-1 bytes.
            return await self.client.get("/", headers={"cookie": raw.decode("latin-1")})
        with self.settings:
            return django_reply(asyncio.run(request()))


class Starlette:
    modules = ("starlette", "httpx2")
    kind = "asgi"
    own_type = "dict"

    def routes(self, oversize, adapter, rules):
        import starlette.routing
        from starlette.responses import Response

        from tarnwick_adapters.starlette import Request, Route, set_cookie

        class Chosen(Request):
            cookie_oversize = oversize
            cookie_rules = rules

        class ChosenRoute(Route):
            request_class = Chosen

        def sync(request):
            return respond(request.cookies, Response, set_cookie, media_type="application/json")

        async def index(request):
            return sync(request)

        route = ChosenRoute if adapter else starlette.routing.Route
        # A sync endpoint too: Starlette runs it in a thread, and it gets the adapter's request.
        return [route("/", index), route("/sync", sync)]

    def app(self, oversize="fallback", adapter=True, rules="framework"):
        from starlette.applications import Starlette
        return Starlette(routes=self.routes(oversize, adapter, rules))

    def client(self, oversize="fallback", adapter=True, rules="framework"):
        from starlette.testclient import TestClient
        return StarletteClient(TestClient(self.app(oversize, adapter, rules)))


class StarletteClient:
    def __init__(self, client, path="/"):
        self.client = client
        self.path = path

    def get(self, raw=None):
        if raw is None:
            r = self.client.get(self.path)
        else:
            r = self.client.get(self.path, headers={"cookie": raw})
            self.client.cookies.clear()
        return reply(r.status_code, r.text, r.headers.get_list("set-cookie"))


class FastAPI(Starlette):
    modules = ("fastapi", "httpx2")

    def app(self, oversize="fallback", adapter=True, rules="framework"):
        import fastapi
        from fastapi.responses import Response

        from tarnwick_adapters.fastapi import Request, Route, init_app, set_cookie

        class Chosen(Request):
            cookie_oversize = oversize
            cookie_rules = rules

        class ChosenRoute(Route):
            request_class = Chosen

        app = fastapi.FastAPI()
        if adapter:
            init_app(app, ChosenRoute)

        @app.get("/")
        def index(request: fastapi.Request, visits: str | None = fastapi.Cookie(None)) -> Response:
            # FastAPI's Cookie() parameters read the same request.cookies.
            assert visits == request.cookies.get("visits")
            return respond(request.cookies, Response, set_cookie, media_type="application/json")
        return app


FRAMEWORKS = {"werkzeug": Werkzeug(), "flask": Flask(), "flask-sessions": FlaskSessions(),
              "django": Django(),
              "django-asgi": DjangoASGI(), "starlette": Starlette(), "fastapi": FastAPI()}
for name, f in FRAMEWORKS.items():
    f.name = name

DJANGO_MIDDLEWARE = "tarnwick_adapters.django.CookieMiddleware"
urlpatterns: list = []
if have("django"):  # the settings (conftest.py) send Django's requests here
    from django.http import HttpResponse
    from django.urls import path

    from tarnwick_adapters.django import set_cookie as django_set_cookie

    def django_index(request):
        return respond(request.COOKIES, HttpResponse, django_set_cookie,
                       content_type="application/json")

    urlpatterns.append(path("", django_index))


@pytest.fixture(params=sorted(FRAMEWORKS))
def framework(request):
    f = FRAMEWORKS[request.param]
    if not have(*f.modules):
        pytest.skip(f"{' or '.join(f.modules)} is not installed")
    return f


def decoded(framework, raw):
    """The header text that `framework`'s own parser reads: Django under WSGI reads the bytes as
    UTF-8 (a malformed sequence as U+FFFD), the others as Latin-1."""
    if isinstance(framework, Django) and framework.kind == "wsgi":
        return raw.decode(errors="replace")
    return raw.decode("latin-1")


# -- through each framework's test client ---------------------------------------------------------

# Headers on which the framework's own parser and tarnwick agree once both see the same text:
# what the adapter reads shows how it decoded the bytes.
AGREEING = [
    pytest.param(b"sid=abc123; theme=dark", id="plain"),
    pytest.param("name=Zoë; b=1".encode(), id="raw-utf8"),
    pytest.param(b"name=Zo\xff\xfe; b=1", id="malformed-utf8"),
    pytest.param(b"a=1; b=2", id="two"),
]


@pytest.mark.parametrize("raw", AGREEING)
def test_decodes_as_the_framework(framework, raw):
    # (Starlette's test client sends header text as UTF-8, so the malformed bytes reach the app
    # only over a real connection: see test_live_raw_utf8.)
    own = framework.client(adapter=False).get(raw)
    adapted = framework.client().get(raw)
    assert adapted == own
    assert adapted.body["cookies"]["b" if b"b=" in raw else "sid"]
    assert adapted.body["type"] == framework.own_type


WERKZEUG = {"werkzeug", "flask", "flask-sessions"}
ALL = set(FRAMEWORKS)


def padded(length):
    """A repeated name around a long value, the header `length` bytes long."""
    head, tail = b"sid=first; p=", b"; sid=second"
    return head + b"x" * (length - len(head) - len(tail)) + tail


# Headers on which tarnwick's own rules and the frameworks' differ, or the frameworks among
# themselves: through each adapter as wired by default, what the framework itself reads.
EXACT = [
    pytest.param(b'__Host-sid=good; "__Host-sid"=evil', id="quoted-prefix-name"),
    pytest.param(b'"__Secure-id"=evil; __Secure-id=good', id="quoted-prefix-name-first"),
    pytest.param(b'tracker="x; sessionid=abc; csrftoken=def', id="unbalanced-quote"),
    pytest.param(b'pref=a"b; sessionid=s3cr3t', id="quote-inside"),
    pytest.param(b'a="b\\"; c="d', id="escaped-closing-quote"),
    pytest.param(b"a=50%; b=Zo%EB; c=%zz; d=%C3%A9", id="malformed-escapes"),
    pytest.param(b"tz=GMT%2B0100; j={\"k\":\"v\",\"n\":1}; l=a,b", id="escapes-json-commas"),
    pytest.param(b"a=1; a=2; b=3; a=4", id="repeats"),
    pytest.param(padded(4000), id="repeats-below-limit"),
    pytest.param(padded(5000), id="repeats-above-limit"),
    pytest.param("name=Zoë; ok=1".encode(), id="raw-utf8"),
    pytest.param(b"name=Zo\xff\xfe; a=\xc3; ok=1", id="malformed-utf8"),
    pytest.param(b"a=1;\tb=2; c\t=\t3 ;d=\t4\t", id="tabs"),
    pytest.param(b'a="x\ty"; b= "q" ; c="p" q', id="quoted-and-blanks"),
    pytest.param(b"a=\x01b; c=\x7f; \x1c d=1\x1f; e=\x1e", id="controls"),
    pytest.param(b"a=\xa0x\xa0; b=\x85y; c=\xc2\xa0z", id="latin1-whitespace"),
    pytest.param("a=\u3000x\u3000; b=\u2028y; c=\u00a0".encode(), id="unicode-whitespace"),
    pytest.param(b'a="\\303\\251"; b="\\"q\\""; c="\\377\\1"; d="\\400"', id="quoted-escapes"),
    pytest.param(b"=x; y; =; ;;  ; z=", id="empty-names"),
    pytest.param(b"a=b=c; d==e; =f=g", id="equals-in-value"),
    pytest.param(b"sid=abc; theme=light mode; x", id="space-in-value"),
    pytest.param(b"", id="empty"),
]


@pytest.mark.parametrize("raw", EXACT)
def test_exact_by_default(framework, raw):
    own = framework.client(adapter=False).get(raw)
    assert own.status == 200
    assert framework.client().get(raw) == own


@pytest.mark.parametrize("raw, cookies, differs", [
    (b"lang=%C3%A9n", {"lang": "én"}, ALL),                  # the frameworks keep the escapes
    (b"a=1; a=2", {"a": "2"}, WERKZEUG),                     # Werkzeug keeps the first
    (b'q="a;b"; c=3', {"q": "a;b", "c": "3"}, ALL - WERKZEUG),  # the others split in quotes
])
def test_tarnwick_rules(framework, raw, cookies, differs):
    assert framework.client(rules="tarnwick").get(raw).body["cookies"] == cookies
    own = framework.client(adapter=False).get(raw).body["cookies"]
    assert (own != cookies) == (framework.name in differs)


@pytest.mark.parametrize("length, by", [(tarnwick_adapters.LIMIT, "tarnwick"),
                                        (tarnwick_adapters.LIMIT + 1, "fallback")])
def test_limit(length, by):
    text = ("a=" + "v" * length)[:length]

    def reject():
        raise AssertionError("rejected")
    got = tarnwick_adapters.read(text, "fallback", lambda t: {"by": "fallback"}, reject)
    assert got == ({"a": text[2:]} if by == "tarnwick" else {"by": "fallback"})


@pytest.mark.parametrize("oversize", ["fallback", "reject", "empty"])
def test_oversized_header(framework, oversize):
    raw = OVERSIZED.encode()
    got = framework.client(oversize).get(raw)
    if oversize == "fallback":
        # The framework's own parser reads the whole header: nothing is lost.
        assert got == framework.client(adapter=False).get(raw)
        assert got.body["cookies"]["sessionid"] == "s3cr3t"
        assert got.body["type"] == framework.own_type
    elif oversize == "reject":
        assert got.status == 431 and got.set_cookie == []
    else:
        assert got.body["cookies"] == {}


def test_set_cookie_and_the_clients_jar(framework):
    client = framework.client()
    first = client.get()
    assert first.body["cookies"] == {}
    assert first.set_cookie == ["visits=1; Max-Age=3600; Path=/; HttpOnly",
                                'theme="dark mode"; Path=/; SameSite=Lax']
    second = client.get()
    assert second.body["cookies"] == {"visits": "1", "theme": "dark mode"}
    assert client.get().body["cookies"]["visits"] == "2"


def test_starlette_sync_endpoint():
    if not have(*Starlette.modules):
        pytest.skip("starlette or httpx2 is not installed")
    from starlette.testclient import TestClient
    client = StarletteClient(TestClient(Starlette().app(rules="tarnwick")), "/sync")
    assert client.get(b"lang=%C3%A9n").body["cookies"] == {"lang": "én"}


@pytest.mark.parametrize("module, make", [
    ("werkzeug", lambda m: type("R", (m.Request,), {"cookie_oversize": "drop"})),
    ("flask", lambda m: type("R", (m.Request,), {"cookie_oversize": "drop"})),
    ("starlette", lambda m: type("R", (m.Request,), {"cookie_oversize": "drop"})),
])
def test_unknown_oversize_choice(module, make):
    pytest.importorskip(module)
    adapter = importlib.import_module(f"tarnwick_adapters.{module}")
    with pytest.raises(ValueError, match="oversize must be one of 'fallback', 'reject', 'empty'"):
        make(adapter)


def test_unknown_oversize_setting():
    pytest.importorskip("django")
    from django.core.exceptions import ImproperlyConfigured
    from django.test import override_settings

    from tarnwick_adapters.django import CookieMiddleware
    with override_settings(TARNWICK_COOKIE_OVERSIZE="truncate"), \
            pytest.raises(ImproperlyConfigured, match="TARNWICK_COOKIE_OVERSIZE"):
        CookieMiddleware(lambda request: None)


def test_django_morsel():
    pytest.importorskip("django")
    from django.http import HttpResponse

    from tarnwick_adapters.django import set_cookie
    response = HttpResponse()
    set_cookie(response, tarnwick.Cookie("sid", "old"))
    cookie = tarnwick.Cookie("sid", "a b", max_age=60, secure=True)
    set_cookie(response, cookie)
    cookie.value = "changed later"  # what was sent stays sent
    morsel = response.cookies["sid"]
    assert (morsel.key, morsel.value, morsel.coded_value) == ("sid", "a b", '"a b"')
    assert [m.OutputString() for m in response.cookies.values()] == [
        'sid="a b"; Max-Age=60; Path=/; Secure']
    # Django's cache middleware pickles responses, cookies and all.
    assert pickle.loads(pickle.dumps(morsel)).OutputString() == morsel.OutputString()
    # A control character raises where the cookie is set, not when the response goes out.
    with pytest.raises(ValueError, match="control character"):
        set_cookie(response, tarnwick.Cookie("sid", "x", path="/\r\nX: 1"))
    # A name that Django's own set_cookie refuses is refused here too.
    for name in ("path", "a=b", "a b"):
        with pytest.raises(http.cookies.CookieError):
            set_cookie(response, tarnwick.Cookie(name, "x"))
    assert list(response.cookies) == ["sid"]


SEEN_BY_NEXT = []


def seen_by_next(get_response):
    """A middleware after the adapter's, as Django's session and CSRF ones are: what it reads."""
    def middleware(request):
        SEEN_BY_NEXT.append(dict(request.COOKIES))
        return get_response(request)
    return middleware


@pytest.mark.parametrize("name", ["django", "django-asgi"])
def test_django_middleware_after(name):
    pytest.importorskip("django")
    from django.test import AsyncClient, Client, override_settings
    chain = override_settings(MIDDLEWARE=[DJANGO_MIDDLEWARE, f"{__name__}.seen_by_next"],
                              TARNWICK_COOKIE_RULES="tarnwick")
    client = DjangoClient(Client(), chain) if name == "django" else \
        DjangoAsyncClient(AsyncClient(), chain)
    SEEN_BY_NEXT.clear()
    assert client.get(b"lang=%C3%A9n").status == 200
    assert SEEN_BY_NEXT == [{"lang": "én"}]


# -- as real servers ------------------------------------------------------------------------------

class QuietHandler(wsgiref.simple_server.WSGIRequestHandler):
    timeout = TIMEOUT

    def log_message(self, *args):
        pass


def serve_wsgi(framework, app):
    if isinstance(framework, Werkzeug):  # Werkzeug's own development server
        from werkzeug.serving import make_server
        server = make_server("127.0.0.1", 0, app)
    else:
        server = wsgiref.simple_server.make_server("127.0.0.1", 0, app, handler_class=QuietHandler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()

    def stop():
        server.shutdown()
        server.server_close()
        thread.join(TIMEOUT)
    return server.server_port, stop


def serve_asgi(app):
    uvicorn = pytest.importorskip("uvicorn")
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    deadline = time.monotonic() + TIMEOUT
    while not server.started:
        if not thread.is_alive() or time.monotonic() > deadline:
            pytest.fail("uvicorn did not start")
        time.sleep(0.01)

    def stop():
        server.should_exit = True
        thread.join(TIMEOUT)
        sock.close()
    return sock.getsockname()[1], stop


@pytest.fixture
def live(framework):
    app = framework.app()
    port, stop = serve_asgi(app) if framework.kind == "asgi" else serve_wsgi(framework, app)
    try:
        yield f"http://127.0.0.1:{port}"
    finally:
        stop()


class Browser:
    """urllib with a cookie jar; get(raw) sends a Cookie header of these bytes instead."""

    def __init__(self, base):
        self.base = base
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))

    def get(self, raw=None):
        req = urllib.request.Request(self.base + "/")
        opener = self.opener
        if raw is not None:
            # http.client writes header text as Latin-1: these are the bytes on the wire.
            req.add_header("Cookie", raw.decode("latin-1"))
            opener = urllib.request.build_opener()
        try:
            with opener.open(req, timeout=TIMEOUT) as r:
                return reply(r.status, r.read().decode(), r.headers.get_all("Set-Cookie") or [])
        except urllib.error.HTTPError as e:
            return reply(e.code, e.read().decode(), e.headers.get_all("Set-Cookie") or [])


def test_live_cookies_kept(live):
    browser = Browser(live)
    assert browser.get().body["cookies"] == {}
    assert browser.get().body["cookies"] == {"visits": "1", "theme": "dark mode"}
    assert browser.get().body["cookies"]["visits"] == "2"
    assert {c.name: c.value for c in browser.jar} == {"visits": "3", "theme": '"dark mode"'}


@pytest.mark.parametrize("raw, visits, werkzeug_visits", [
    (b"visits=abc", "1", "1"),
    (b"visits=%zz; visits=4", "5", "1"),  # Werkzeug's get() gives the first of a repeated name
    (b'visits="7"; theme=x', "8", "8"),
    (b"visits=" + b"9" * 4000, "1", "1"),
])
def test_live_tampered(live, framework, raw, visits, werkzeug_visits):
    if framework.name in WERKZEUG:
        visits = werkzeug_visits
    got = Browser(live).get(raw)
    assert got.status == 200
    assert got.set_cookie[0] == f"visits={visits}; Max-Age=3600; Path=/; HttpOnly"


def test_live_oversized(live):
    got = Browser(live).get(OVERSIZED.encode())
    assert got.status == 200 and got.body["cookies"]["sessionid"] == "s3cr3t"
    assert len(got.body["cookies"]) == 101


@pytest.mark.parametrize("raw, django_wsgi, others", [
    ("name=Zoë; lang=%C3%A9n".encode(), "Zoë", "ZoÃ«"),
    (b"name=Zo\xff; lang=%C3%A9n", "Zo\ufffd", "Zoÿ"),
])
def test_live_raw_utf8(live, framework, raw, django_wsgi, others):
    # Django reads WSGI's Latin-1 text again as UTF-8; Werkzeug and the ASGI frameworks do not.
    # None of them decodes the escapes.
    name = django_wsgi if type(framework) is Django else others
    assert decoded(framework, raw) == f"name={name}; lang=%C3%A9n"
    assert Browser(live).get(raw).body["cookies"] == {"name": name, "lang": "%C3%A9n"}


def test_live_several_cookie_headers(live, framework):
    # An HTTP/2 client splits its cookies over headers; WSGI servers join them with commas, which
    # the frameworks' rules keep in the value; the ASGI ones read each header.
    port = int(live.rsplit(":", 1)[1])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        conn.putrequest("GET", "/")
        for header in (b"a=1; b=2", b"b=3; c=4"):
            conn.putheader("Cookie", header)
        conn.endheaders()
        body = json.loads(conn.getresponse().read())
    finally:
        conn.close()
    b = "2,b=3" if framework.kind == "wsgi" else "3"
    assert body["cookies"] == {"a": "1", "b": b, "c": "4"}


# -- the wiring -----------------------------------------------------------------------------------

def test_flask_init_app_keeps_the_apps_request_class():
    flask = pytest.importorskip("flask")
    from tarnwick_adapters.flask import init_app

    class Own(flask.Request):
        greeting = "hello"

    app = flask.Flask(__name__)
    app.request_class = Own
    installed = init_app(app, rules="tarnwick")
    assert app.request_class is installed and issubclass(installed, Own)

    @app.get("/")
    def index():
        return {"greeting": flask.request.greeting, "cookies": flask.request.cookies}
    got = app.test_client(use_cookies=False).get("/", headers={"Cookie": "lang=%C3%A9n"}).get_json()
    assert got == {"greeting": "hello", "cookies": {"lang": "én"}}
    with pytest.raises(ValueError, match="rules must be one of 'framework', 'tarnwick'"):
        init_app(app, rules="fast")


def fastapi_app(wiring):
    """A FastAPI app with a route at /r, wired as `wiring` says."""
    fastapi = pytest.importorskip("fastapi")
    from tarnwick_adapters.fastapi import Request, Route, init_app

    def read(request: fastapi.Request):
        return {"adapted": isinstance(request, Request), "cookies": request.cookies}
    app = fastapi.FastAPI()
    if wiring == "route-before-init":
        app.get("/r")(read)
    init_app(app)
    if wiring == "app-route":
        app.get("/r")(read)
    elif wiring.startswith("router"):
        router = fastapi.APIRouter(**({"route_class": Route} if wiring == "router-covered" else {}))
        router.get("/r")(read)
        app.include_router(router)
    return app


@pytest.mark.parametrize("wiring, covered", [
    ("app-route", True), ("router-covered", True),
    ("router-without-route-class", False), ("route-before-init", False),
])
@pytest.mark.parametrize("lifespan", [True, False])
def test_fastapi_every_route_covered(wiring, covered, lifespan):
    pytest.importorskip("httpx2")
    from starlette.testclient import TestClient

    def get(client):
        return client.get("/r", headers={"cookie": 'a="x; b=1'}).json()
    client = TestClient(fastapi_app(wiring))
    if not covered:
        # At start-up, or without one at the first request: never Starlette's parser silently.
        with pytest.raises(RuntimeError, match="/r read Starlette's cookies"):
            if lifespan:
                with client:
                    pass
            else:
                get(client)
        return
    if lifespan:
        with client:
            assert get(client) == {"adapted": True, "cookies": {"a": '"x', "b": "1"}}
    else:
        assert get(client) == {"adapted": True, "cookies": {"a": '"x', "b": "1"}}


SESSION = "django.contrib.sessions.middleware.SessionMiddleware"
CSRF = "django.middleware.csrf.CsrfViewMiddleware"
COMMON = "django.middleware.common.CommonMiddleware"


@pytest.mark.parametrize("middleware, warnings", [
    ([DJANGO_MIDDLEWARE, SESSION, CSRF], []),
    ([COMMON, DJANGO_MIDDLEWARE, SESSION], []),
    ([SESSION, DJANGO_MIDDLEWARE, CSRF], ["tarnwick.W002"]),
    ([COMMON, CSRF, DJANGO_MIDDLEWARE], ["tarnwick.W002"]),
    ([SESSION, CSRF], ["tarnwick.W001"]),
])
def test_django_system_check(middleware, warnings):
    pytest.importorskip("django")
    from django.core import checks
    from django.test import override_settings

    from tarnwick_adapters.django import check_middleware
    with override_settings(MIDDLEWARE=middleware):
        found = check_middleware()
    assert [w.id for w in found] == warnings
    assert all(w.level == checks.WARNING for w in found)


def test_django_app_registers_its_check():
    pytest.importorskip("django")
    from django.apps import apps
    from django.core import checks
    from django.test import override_settings

    from tarnwick_adapters.django import check_middleware
    with override_settings(INSTALLED_APPS=["tarnwick_adapters.django.CookieConfig"],
                           MIDDLEWARE=[SESSION, DJANGO_MIDDLEWARE]):
        assert apps.get_app_config("tarnwick_adapters").name == "tarnwick_adapters.django"
        assert check_middleware in checks.registry.registry.get_checks()
        assert [m.id for m in checks.run_checks()] == ["tarnwick.W002"]


@pytest.mark.parametrize("name", ["starlette", "fastapi"])
def test_starlette_send_kept(name):
    """A server push (an ASGI extension) goes out through the adapter's request."""
    pytest.importorskip(name)
    from starlette.requests import Request
    from starlette.responses import Response

    async def index(request: Request):
        await request.send_push_promise("/style.css")
        return Response("ok")
    if name == "starlette":
        from starlette.applications import Starlette

        from tarnwick_adapters.starlette import Route
        app = Starlette(routes=[Route("/", index)])
    else:
        import fastapi

        from tarnwick_adapters.fastapi import init_app
        app = fastapi.FastAPI()
        init_app(app)
        app.get("/")(index)
    sent = []

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message):
        sent.append(message)
    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "2", "method": "GET",
             "scheme": "https", "path": "/", "raw_path": b"/", "root_path": "", "query_string": b"",
             "headers": [(b"host", b"h")], "extensions": {"http.response.push": {}}, "app": app}
    asyncio.run(app(scope, receive, send))
    assert sent[0] == {"type": "http.response.push", "path": "/style.css", "headers": []}
    assert sent[1]["type"] == "http.response.start" and sent[1]["status"] == 200


class Recorded(dict):
    """A storage class that is no multi-dict: it keeps what it was given, as given."""

    def __init__(self, given=()):
        super().__init__(given)
        self.given = list(given)


@pytest.mark.skipif(not have("werkzeug"), reason="needs Werkzeug")
@pytest.mark.parametrize("storage", ["ImmutableMultiDict", "MultiDict", "own __init__", "not one"])
def test_werkzeug_storage_classes(storage):
    # Each storage class is handed what Werkzeug hands it: the mapping form of the pairs only to
    # one that builds itself as MultiDict does, the pairs as found to any other.
    import werkzeug.datastructures as ds
    import werkzeug.test
    import werkzeug.wrappers

    from tarnwick_adapters.werkzeug import Request

    class Own(ds.MultiDict):
        def __init__(self, mapping=None):
            self.given = mapping if isinstance(mapping, list) else list(mapping or ())
            super().__init__(mapping)

    cls = {"ImmutableMultiDict": ds.ImmutableMultiDict, "MultiDict": ds.MultiDict,
           "own __init__": Own, "not one": Recorded}[storage]
    raw = 'a=1; b="x\\"y"; a=2; c; b=3; a='
    environ = werkzeug.test.EnvironBuilder(headers={"Cookie": raw}).get_environ()
    want = type("Plain", (werkzeug.wrappers.Request,), {"dict_storage_class": cls})(environ).cookies
    got = type("Native", (Request,), {"dict_storage_class": cls})(environ).cookies
    assert type(got) is cls
    assert got == want
    if isinstance(want, ds.MultiDict):
        assert list(got.lists()) == list(want.lists())
    if hasattr(want, "given"):
        assert got.given == want.given
