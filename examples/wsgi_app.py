"""A WSGI app that reads its cookies with tarnwick.parse and sets them with
tarnwick.Cookie; a Cookie header past tarnwick's limit gets 431.

    python examples/wsgi_app.py           # one request, in process
    python examples/wsgi_app.py --serve   # http://127.0.0.1:8000/
"""

import sys
import urllib.parse
from collections.abc import Callable, Iterable
from typing import Any
from wsgiref.simple_server import make_server
from wsgiref.types import StartResponse, WSGIEnvironment
from wsgiref.util import setup_testing_defaults

import tarnwick


def visits_of(cookies: dict[str, str]) -> int:
    # A client can send anything: only a short run of ASCII digits counts.
    text = cookies.get("visits", "")
    return int(text) if text.isascii() and text.isdigit() and len(text) < 10 else 0


def app(environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
    # WSGI gives the header's bytes read as Latin-1: read them again as UTF-8,
    # as Django and Werkzeug's parse_cookie do, so raw UTF-8 arrives as sent.
    header = environ.get("HTTP_COOKIE", "").encode("latin-1").decode(errors="replace")
    # tarnwick.parse reads 4096 characters; past that it would drop what
    # follows, often the session cookie. Refuse rather than guess.
    if len(header) > 4096:
        start_response("431 Request Header Fields Too Large", [("Content-Type", "text/plain")])
        return [b"Request Header Fields Too Large\n"]
    cookies = tarnwick.parse(header)
    visits = visits_of(cookies) + 1
    # Show a cookie's text only once it holds what you expect: a double quote
    # in one value can pull the cookies after it, HttpOnly ones too, into it.
    name = cookies.get("name", "")
    if not name.replace(" ", "").isalpha():
        name = "stranger"

    headers = [("Content-Type", "text/plain; charset=utf-8")]
    for cookie in (
        tarnwick.Cookie("visits", str(visits), max_age=3600, httponly=True, samesite="Lax"),
        # Header text must be Latin-1: percent-encode UTF-8, parse decodes it.
        tarnwick.Cookie("name", urllib.parse.quote("Zoë Ada"), samesite="Lax"),
    ):
        headers.append(("Set-Cookie", str(cookie)))
    start_response("200 OK", headers)
    return [f"Hello {name}, visit number {visits}\n".encode()]


def demo() -> None:
    environ: WSGIEnvironment = {"HTTP_COOKIE": "visits=41; name=Zo%C3%AB%20Ada"}
    setup_testing_defaults(environ)

    def start_response(status: str, headers: list[tuple[str, str]], exc_info: Any = None, /
                       ) -> Callable[[bytes], object]:
        print(status)
        for key, value in headers:
            print(f"{key}: {value}")
        return sys.stdout.buffer.write

    body = b"".join(app(environ, start_response))
    print()
    print(body.decode(), end="")


if __name__ == "__main__":
    if "--serve" in sys.argv:
        with make_server("127.0.0.1", 8000, app) as server:
            print("serving on http://127.0.0.1:8000/")
            server.serve_forever()
    else:
        demo()
