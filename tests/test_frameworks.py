"""The framework recipes in examples/, each run as its own server on
127.0.0.1 and driven by urllib with an http.cookiejar jar across requests."""

import http.cookiejar
import importlib.util
import os
import select
import subprocess
import sys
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
        yield line.split()[-1].rstrip("/")
    finally:
        proc.terminate()
        proc.wait(TIMEOUT)
        proc.stdout.close()
        log.close()


class Browser:
    """urllib with a cookie jar: what the server sets comes back next time."""

    def __init__(self, base):
        self.base = base
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))

    def get(self, path, cookie=None):
        req = urllib.request.Request(self.base + path)
        if cookie is not None:  # sent by hand, as a tampering client would
            req.add_header("Cookie", cookie)
            opener = urllib.request.build_opener()
        else:
            opener = self.opener
        with opener.open(req, timeout=TIMEOUT) as response:
            assert response.status == 200
            return response.read().decode(), response.headers.get_all("Set-Cookie") or []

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
    assert Browser(server).get("/", cookie=cookie)[0] == f"visit {visit}, theme {theme}\n"


def test_wsgi_example_tampered_visits():
    spec = importlib.util.spec_from_file_location("wsgi_app", os.path.join(EXAMPLES, "wsgi_app.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    seen = []
    for cookie in ("visits=abc", 'name="x; sid=secret"', "visits=" + "9" * 4000):
        body = b"".join(module.app({"HTTP_COOKIE": cookie},
                                   lambda status, headers, exc_info=None: seen.append(status)))
        assert body == b"Hello stranger, visit number 1\n"
    assert seen == ["200 OK"] * 3
