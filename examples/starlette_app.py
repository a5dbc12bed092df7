"""Starlette with tarnwick: cookies read with tarnwick.parse, several
Set-Cookie headers appended to the response's headers, a deletion, and a
tampered cookie that cannot cause a 500. FastAPI responses are Starlette's,
so the same lines serve there.

    python examples/starlette_app.py [PORT]    # http://127.0.0.1:8000/ by default
"""

import datetime
import socket
import sys

import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import PlainTextResponse
from starlette.routing import Route

import tarnwick

THEMES = ("dark mode", "light mode")
PAST = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)


def visits_of(cookies: dict[str, str]) -> int:
    # A client can send anything: only a short run of ASCII digits counts.
    text = cookies.get("visits", "")
    return int(text) if text.isascii() and text.isdigit() and len(text) < 10 else 0


async def index(request: Request) -> PlainTextResponse:
    # An HTTP/2 client may split its cookies over several headers.
    cookies = tarnwick.parse("; ".join(request.headers.getlist("cookie")))
    visits = visits_of(cookies) + 1
    # Never show a cookie's own text: compare it with the values you expect.
    theme = cookies.get("theme")
    response = PlainTextResponse(f"visit {visits}, theme {theme if theme in THEMES else 'none'}\n")
    # headers.append keeps repeated names (item assignment would replace one).
    response.headers.append("set-cookie", str(tarnwick.Cookie(
        "visits", str(visits), max_age=3600, httponly=True, samesite="Lax")))
    response.headers.append("set-cookie", str(tarnwick.Cookie("theme", "dark mode", samesite="Lax")))
    return response


async def logout(request: Request) -> PlainTextResponse:
    response = PlainTextResponse("bye\n")
    # Deletion: the same name and path, with an Expires date in the past.
    response.headers.append("set-cookie", str(tarnwick.Cookie("visits", "", expires=PAST)))
    return response


app = Starlette(routes=[Route("/", index), Route("/logout", logout)])

if __name__ == "__main__":
    sock = socket.socket()
    sock.bind(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 8000))
    print(f"serving on http://127.0.0.1:{sock.getsockname()[1]}/", flush=True)
    uvicorn.Server(uvicorn.Config(app, log_level="warning")).run(sockets=[sock])
