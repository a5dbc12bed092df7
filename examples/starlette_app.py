"""Starlette with tarnwick: request.cookies read natively by Starlette's own
rules through tarnwick_adapters, several Set-Cookie headers, a deletion, a
tampered cookie that cannot cause a 500, and 431 for a Cookie header past
4096 characters. FastAPI responses are Starlette's, so the same lines serve
there, with tarnwick_adapters.fastapi.init_app(app) before the routes.

    python examples/starlette_app.py [PORT]    # http://127.0.0.1:8000/ by default
"""

import datetime
import socket
import sys

import uvicorn
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse

import tarnwick
import tarnwick_adapters.starlette
from tarnwick_adapters.starlette import set_cookie


class Request(tarnwick_adapters.starlette.Request):
    # Past 4096 characters: answer 431. Left at its default, "fallback", the
    # whole header is read, as Starlette's own parser reads it.
    cookie_oversize = "reject"


class Route(tarnwick_adapters.starlette.Route):
    request_class = Request


THEMES = ("dark mode", "light mode", "crème")
PAST = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)


def visits_of(cookies: dict[str, str]) -> int:
    # A client can send anything: only a short run of ASCII digits counts.
    text = cookies.get("visits", "")
    return int(text) if text.isascii() and text.isdigit() and len(text) < 10 else 0


async def index(request: Request) -> PlainTextResponse:
    # Starlette reads header bytes as Latin-1: a value that a client sent as
    # raw UTF-8 arrives garbled. Percent-encode non-ASCII values when you set
    # them and decode them (urllib.parse.unquote) when you read them:
    # Starlette's rules keep the escapes.
    cookies = request.cookies
    visits = visits_of(cookies) + 1
    # Never show a cookie's own text: compare it with the values you expect.
    theme = cookies.get("theme")
    response = PlainTextResponse(f"visit {visits}, theme {theme if theme in THEMES else 'none'}\n")
    # One Set-Cookie header each (item assignment would replace the first).
    set_cookie(response, tarnwick.Cookie("visits", str(visits), max_age=3600, httponly=True,
                                         samesite="Lax"))
    set_cookie(response, tarnwick.Cookie("theme", "dark mode", samesite="Lax"))
    return response


async def logout(request: Request) -> PlainTextResponse:
    response = PlainTextResponse("bye\n")
    # Deletion: the same name and path, with an Expires date in the past.
    set_cookie(response, tarnwick.Cookie("visits", "", expires=PAST))
    return response


app = Starlette(routes=[Route("/", index), Route("/logout", logout)])

if __name__ == "__main__":
    sock = socket.socket()
    sock.bind(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 8000))
    # Listening before saying so: uvicorn listens only once its loop runs, and
    # a client that connects on "serving on" would be refused until then.
    sock.listen()
    print(f"serving on http://127.0.0.1:{sock.getsockname()[1]}/", flush=True)
    uvicorn.Server(uvicorn.Config(app, log_level="warning")).run(sockets=[sock])
