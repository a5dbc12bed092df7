"""The framework recipes in examples/, each run as its own server on
127.0.0.1 and driven by urllib with an http.cookiejar jar across requests."""

import asyncio
import http.cookiejar
import importlib.util
import os
import select
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
TIMEOUT = 20

# example -> the modules it needs (optional test dependencies)
RECIPES = {
    "flask_app.py": ["flask"],
    "starlette_app.py": ["starlette", "uvicorn"],
    "django_app.py": ["django"],
}


@pytest.fixture(scope="module", params=sorted(RECIPES))
def server(request, tmp_path_factory):
    for module in RECIPES[request.param]:
        pytest.importorskip(module)
    log = open(tmp_path_factory.mktemp("server") / "log", "w+")
    proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, request.param), "0"],
                            stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], TIMEOUT)
        line = proc.stdout.readline() if ready else ""
        if not line.startswith("serving on "):
            proc.kill()
            proc.wait(TIMEOUT)
            log.seek(0)
            pytest.fail(f"{request.param} did not start: {line!r}\n{log.read()}")
        yield Base(line.split()[-1].rstrip("/"), request.param)
    finally:
        proc.terminate()
        proc.wait(TIMEOUT)
        proc.stdout.close()
        log.close()


class Base(str):
    """The server's URL, knowing which recipe serves it."""

    def __new__(cls, url, recipe):
        self = super().__new__(cls, url)
        self.recipe = recipe
        return self


class Browser:
    """urllib with a cookie jar: what the server sets comes back next time."""

    def __init__(self, base):
        self.base = base
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))

    def get(self, path, cookie=None, status=200):
        req = urllib.request.Request(self.base + path)
        if cookie is not None:  # sent by hand, as a tampering client would
            # http.client writes header text as Latin-1: a str of code points
            # below 256 goes out as those bytes.
            req.add_header("Cookie", cookie)
            opener = urllib.request.build_opener()
        else:
            opener = self.opener
        try:
            with opener.open(req, timeout=TIMEOUT) as response:
                got, body, headers = response.status, response.read(), response.headers
        except urllib.error.HTTPError as e:
            got, body, headers = e.code, e.read(), e.headers
        assert got == status
        return body.decode(), headers.get_all("Set-Cookie") or []

    def stored(self):
        return {c.name: c.value for c in self.jar}


def test_cookies_persist_and_delete(server):
    browser = Browser(server)
    body, set_cookie = browser.get("/")
    assert body == "visit 1, theme none\n"
    # Two separate headers, exactly as tarnwick renders them.
    assert set_cookie == ["visits=1; Max-Age=3600; Path=/; HttpOnly; SameSite=Lax",
                          'theme="dark mode"; Path=/; SameSite=Lax']
    assert browser.stored() == {"visits": "1", "theme": '"dark mode"'}

    assert browser.get("/")[0] == "visit 2, theme dark mode\n"
    assert browser.get("/")[0] == "visit 3, theme dark mode\n"

    _, set_cookie = browser.get("/logout")
    assert set_cookie == ['visits=""; Expires=Sat, 01 Jan 2000 00:00:00 GMT; Path=/']
    assert browser.stored() == {"theme": '"dark mode"'}
    assert browser.get("/")[0] == "visit 1, theme dark mode\n"


@pytest.mark.parametrize("cookie, visit, theme", [
    ("visits=abc", 1, "none"),
    ("visits=-5; theme=evil", 1, "none"),
    ("visits=1e3", 1, "none"),
    ("visits=%D9%A1%D9%A2", 1, "none"),  # digits to int(), but not ASCII ones
    ("visits=" + "9" * 4000, 1, "none"),  # far too long
    ('visits="7"; theme="light mode"', 8, "light mode"),
    ("visits=%zz; visits=4", 5, "none"),
])
def test_tampered_cookies(server, cookie, visit, theme):
    if "flask" in server.recipe and cookie.count("visits=") == 2:
        visit = 1  # Werkzeug's get() gives a repeated name's first value
    assert Browser(server).get("/", cookie=cookie)[0] == f"visit {visit}, theme {theme}\n"


RAW_UTF8 = "theme=crème".encode().decode("latin-1")  # the bytes of UTF-8, as WSGI hands them on
TRACKERS = "; ".join(f"_t{i}=" + "x" * 40 for i in range(100))


def test_raw_utf8(server):
    # Django reads WSGI's Latin-1 text again as UTF-8; Werkzeug and Starlette
    # keep the Latin-1 reading, so the value is not one the recipe expects.
    theme = "crème" if "django" in server.recipe else "none"
    assert Browser(server).get("/", cookie=RAW_UTF8)[0] == f"visit 1, theme {theme}\n"


def test_oversized_header(server):
    cookie = TRACKERS + "; visits=50; theme=light mode"
    assert len(cookie) > 4096
    if "django" in server.recipe:  # read as no cookies: no session, a fresh count
        assert Browser(server).get("/", cookie=cookie)[0] == "visit 1, theme none\n"
    else:
        body, set_cookie = Browser(server).get("/", cookie=cookie, status=431)
        assert set_cookie == []
    # Under the limit, the cookies after the trackers count; Werkzeug's rules skip a value with a
    # space in it unless it is quoted.
    cookie = TRACKERS[:3000] + "; visits=50; theme=light mode"
    theme = "none" if "flask" in server.recipe else "light mode"
    assert Browser(server).get("/", cookie=cookie)[0] == f"visit 51, theme {theme}\n"


def load_example(name):
    spec = importlib.util.spec_from_file_location(name, os.path.join(EXAMPLES, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_wsgi_example_tampered_visits():
    module = load_example("wsgi_app")
    seen = []
    for cookie in ("visits=abc", 'name="x; sid=secret"', "visits=" + "9" * 4000):
        body = b"".join(module.app({"HTTP_COOKIE": cookie},
                                   lambda status, headers, exc_info=None: seen.append(status)))
        assert body == b"Hello stranger, visit number 1\n"
    assert seen == ["200 OK"] * 3


@pytest.mark.parametrize("cookie, status, body", [
    # The bytes of UTF-8 as WSGI hands them on: read again as UTF-8.
    ("visits=4; name=Zoë".encode().decode("latin-1"), "200 OK", b"Hello Zo\xc3\xab, visit number 5\n"),
    # A malformed sequence becomes U+FFFD, which is no letter.
    ("visits=4; name=Zo\xff", "200 OK", b"Hello stranger, visit number 5\n"),
    (TRACKERS + "; visits=50", "431 Request Header Fields Too Large",
     b"Request Header Fields Too Large\n"),
])
def test_wsgi_example_decoding_and_limit(cookie, status, body):
    seen = []
    got = b"".join(load_example("wsgi_app").app(
        {"HTTP_COOKIE": cookie}, lambda status, headers, exc_info=None: seen.append(status)))
    assert (seen, got) == ([status], body)


@pytest.mark.parametrize("cookie, status, body", [
    ("session=Zoë".encode(), 200, "session 'Zoë'".encode()),
    ((TRACKERS + "; session=s").encode(), 431, b"Request Header Fields Too Large\n"),
])
def test_asgi_example_decoding_and_limit(cookie, status, body):
    module = load_example("asgi_app")
    # call() sends its text as Latin-1: these are the bytes on the wire.
    start, sent = asyncio.run(module.call("/", cookie.decode("latin-1")))
    assert (start["status"], sent["body"]) == (status, body)
