"""An ASGI app that reads its cookies with tarnwick.parse and sets them with
tarnwick.Cookie, driven here by in-process requests (any ASGI server can run
`app` as it is); a Cookie header past tarnwick's limit gets 431.

    python examples/asgi_app.py
"""

import asyncio
import datetime
from collections.abc import Awaitable, Callable
from typing import Any

import tarnwick

Scope = dict[str, Any]
Message = dict[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]


def cookie_header(scope: Scope) -> str:
    # ASGI hands headers over as bytes, names in lower case; an HTTP/2 client
    # may split its cookies over several headers. Read as UTF-8, raw UTF-8
    # arrives as it was sent (Starlette reads Latin-1 instead).
    return "; ".join(value.decode(errors="replace")
                     for name, value in scope["headers"] if name == b"cookie")


async def app(scope: Scope, receive: Receive, send: Send) -> None:
    assert scope["type"] == "http"
    header = cookie_header(scope)
    # tarnwick.parse reads 4096 characters; past that it would drop what
    # follows, often the session cookie. Refuse rather than guess.
    if len(header) > 4096:
        await send({"type": "http.response.start", "status": 431,
                    "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "http.response.body", "body": b"Request Header Fields Too Large\n"})
        return
    cookies = tarnwick.parse(header)
    headers = [(b"content-type", b"text/plain; charset=utf-8")]
    if scope["path"] == "/logout":
        # Deletion: an Expires date in the past.
        gone = tarnwick.Cookie("session", "", expires=datetime.datetime(2000, 1, 1))
        headers.append((b"set-cookie", str(gone).encode("latin-1")))
        text = "bye"
    else:
        session = tarnwick.Cookie("session", cookies.get("session", "new-session"),
                                  secure=True, httponly=True, samesite="Strict",
                                  expires=datetime.datetime.now(datetime.timezone.utc)
                                  + datetime.timedelta(days=7))
        headers.append((b"set-cookie", str(session).encode("latin-1")))
        text = f"session {cookies.get('session')!r}"
    await send({"type": "http.response.start", "status": 200, "headers": headers})
    await send({"type": "http.response.body", "body": text.encode()})


async def call(path: str, cookie_header: str) -> list[Message]:
    """One request through the app, the way a server would make it."""
    scope: Scope = {"type": "http", "method": "GET", "path": path,
                    "headers": [(b"cookie", cookie_header.encode("latin-1"))]}
    sent: list[Message] = []

    async def receive() -> Message:
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message: Message) -> None:
        sent.append(message)

    await app(scope, receive, send)
    return sent


def main() -> None:
    for path in ("/", "/logout"):
        start, body = asyncio.run(call(path, 'session="abc 123"; theme=dark'))
        print("GET", path, start["status"])
        for name, value in start["headers"]:
            print(f"  {name.decode()}: {value.decode()}")
        print(" ", body["body"].decode())


if __name__ == "__main__":
    main()
