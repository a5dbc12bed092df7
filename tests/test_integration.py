"""Real HTTP clients against a real server that uses tarnwick on both sides.

A wsgiref server on 127.0.0.1 renders Set-Cookie headers with tarnwick.Cookie
and parses the Cookie header it gets back with tarnwick.parse; the clients
are urllib with http.cookiejar and curl with its cookie jar.
"""

import datetime
import http.cookiejar
import json
import os
import shutil
import subprocess
import threading
import time
import urllib.parse
import urllib.request
import wsgiref.simple_server

import pytest

import tarnwick

TIMEOUT = 10
UTC_PLUS_2 = datetime.timezone(datetime.timedelta(hours=2))
# Midnight UTC 30 days on, written at UTC+2: a client that stores the expiry
# shows whether the Expires text was converted to UTC. Within 400 days, since
# newer clients cap a cookie's lifetime there, as RFC 6265bis asks (curl 8.22
# stores a far date as 400 days from now).
EXPIRES_TS = (int(time.time()) // 86400 + 30) * 86400
EXPIRES = datetime.datetime.fromtimestamp(EXPIRES_TS, UTC_PLUS_2)


def login_cookies():
    return [
        tarnwick.Cookie("plain", "abc123"),
        tarnwick.Cookie("quoted", "a b;c"),  # needs quoting
        tarnwick.Cookie("utf", urllib.parse.quote("été ✓")),  # percent-encoded UTF-8
        tarnwick.Cookie("scoped", "deep", path="/app"),
        tarnwick.Cookie("ttl", "60", max_age=60),
        tarnwick.Cookie("dated", "d", expires=EXPIRES),
        tarnwick.Cookie("tls", "s", secure=True),
        tarnwick.Cookie("hidden", "h", httponly=True),
        tarnwick.Cookie("lax", "l", samesite="Lax"),
    ]


def app(environ, start_response):
    path = environ["PATH_INFO"]
    headers = [("Content-Type", "application/json")]
    if path == "/login":
        headers += [("Set-Cookie", str(c)) for c in login_cookies()]
    elif path == "/logout":
        # Deletion: the same name and path with an Expires date in the past.
        gone = tarnwick.Cookie("plain", "", expires=datetime.datetime(2000, 1, 1))
        headers.append(("Set-Cookie", str(gone)))
    raw = environ.get("HTTP_COOKIE", "")
    body = json.dumps({"header": raw, "cookies": tarnwick.parse(raw)}).encode()
    start_response("200 OK", headers)
    return [body]


class QuietHandler(wsgiref.simple_server.WSGIRequestHandler):
    timeout = TIMEOUT  # a stuck connection cannot hold the server

    def log_message(self, *args):
        pass


@pytest.fixture
def base_url():
    server = wsgiref.simple_server.make_server("127.0.0.1", 0, app, handler_class=QuietHandler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    try:
        thread.start()
        yield f"http://127.0.0.1:{server.server_port}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(TIMEOUT)


class UrllibClient:
    name = "urllib"
    sends_secure = False  # Secure cookies only go over https

    def __init__(self, base, tmp_path):
        self.base = base
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))

    def get(self, path):
        with self.opener.open(self.base + path, timeout=TIMEOUT) as response:
            return json.loads(response.read()), response.headers.get_all("Set-Cookie") or []

    def stored(self):
        """name -> (path, secure, expiry or None, httponly, samesite)"""
        return {
            c.name: (c.path, c.secure, c.expires, c.has_nonstandard_attr("HttpOnly"),
                     c.get_nonstandard_attr("SameSite"))
            for c in self.jar
        }


class CurlClient:
    name = "curl"
    sends_secure = True  # curl counts the loopback address as a secure origin

    def __init__(self, base, tmp_path):
        self.base = base
        self.jar = tmp_path / "jar.txt"
        self.headers = tmp_path / "headers.txt"

    def get(self, path):
        done = subprocess.run(
            ["curl", "-sS", "--max-time", str(TIMEOUT), "-b", str(self.jar), "-c", str(self.jar),
             "-D", str(self.headers), self.base + path],
            capture_output=True, timeout=TIMEOUT + 5, check=True, text=True, env=CLIENT_ENV)
        set_cookie = [line.split(":", 1)[1].strip()
                      for line in self.headers.read_text("latin-1").splitlines()
                      if line.lower().startswith("set-cookie:")]
        return json.loads(done.stdout), set_cookie

    def stored(self):
        """name -> (path, secure, expiry or None, httponly, samesite); curl's
        jar has no column for SameSite."""
        out = {}
        for line in self.jar.read_text().splitlines():
            httponly = line.startswith("#HttpOnly_")
            if httponly:
                line = line[len("#HttpOnly_"):]
            elif not line.strip() or line.startswith("#"):
                continue
            domain, _, path, secure, expiry, name, value = line.split("\t")
            out[name] = (path, secure == "TRUE", int(expiry) or None, httponly, None)
        return out


# curl is the client, not the code under test: keep a sanitizer runtime
# preloaded into this process out of it.
CLIENT_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def curl_client(base, tmp_path):
    if shutil.which("curl") is None:
        pytest.skip("curl is not installed")
    return CurlClient(base, tmp_path)


@pytest.fixture(params=[UrllibClient, curl_client], ids=["urllib", "curl"])
def client(request, base_url, tmp_path):
    return request.param(base_url, tmp_path)


SENT_BACK = {"plain": "abc123", "quoted": "a b;c", "utf": "été ✓", "ttl": "60", "dated": "d",
             "hidden": "h", "lax": "l"}


def test_round_trip(client):
    before = time.time()
    body, set_cookie = client.get("/login")
    assert body == {"header": "", "cookies": {}}
    assert set_cookie == [str(c) for c in login_cookies()]

    # What the client sends back, as the server's parse saw it and as parse
    # sees it here: every cookie but the one scoped to /app, and the Secure
    # one only where the client deems plain http to loopback secure.
    sent_back = {**SENT_BACK, "tls": "s"} if client.sends_secure else SENT_BACK
    body, _ = client.get("/")
    assert body["cookies"] == sent_back
    assert tarnwick.parse(body["header"]) == sent_back
    body, _ = client.get("/app/page")
    assert body["cookies"] == {**sent_back, "scoped": "deep"}

    stored = client.stored()
    assert stored["scoped"][0] == "/app"
    assert stored["plain"][2] is None  # a session cookie
    assert before + 60 - 5 <= stored["ttl"][2] <= time.time() + 60 + 5  # Max-Age
    assert stored["dated"][2] == EXPIRES_TS  # Expires, converted to UTC
    assert stored["hidden"][3] and not stored["plain"][3]
    if client.name == "urllib":
        assert stored["lax"][4] == "Lax"
    assert stored["tls"][1] and not stored["plain"][1]

    # Deletion by an Expires date in the past.
    client.get("/logout")
    body, _ = client.get("/")
    assert body["cookies"] == {k: v for k, v in sent_back.items() if k != "plain"}
    assert "plain" not in client.stored()
