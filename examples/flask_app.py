"""Flask (Werkzeug) with tarnwick: cookies read with tarnwick.parse, several
Set-Cookie headers through Werkzeug's headers.add, a deletion, and a tampered
cookie that cannot cause a 500.

    python examples/flask_app.py [PORT]    # http://127.0.0.1:8000/ by default
"""

import datetime
import sys

from flask import Flask, Response, request
from werkzeug.serving import make_server

import tarnwick

app = Flask(__name__)
THEMES = ("dark mode", "light mode")
PAST = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)


def visits_of(cookies: dict[str, str]) -> int:
    # A client can send anything: only a short run of ASCII digits counts.
    text = cookies.get("visits", "")
    return int(text) if text.isascii() and text.isdigit() and len(text) < 10 else 0


@app.get("/")
def index() -> Response:
    cookies = tarnwick.parse(request.headers.get("Cookie", ""))
    visits = visits_of(cookies) + 1
    # Never show a cookie's own text: compare it with the values you expect.
    theme = cookies.get("theme")
    response = Response(f"visit {visits}, theme {theme if theme in THEMES else 'none'}\n",
                        mimetype="text/plain")
    # Werkzeug's headers keep repeated names: one add per Set-Cookie header.
    response.headers.add("Set-Cookie", str(tarnwick.Cookie(
        "visits", str(visits), max_age=3600, httponly=True, samesite="Lax")))
    response.headers.add("Set-Cookie", str(tarnwick.Cookie("theme", "dark mode", samesite="Lax")))
    return response


@app.get("/logout")
def logout() -> Response:
    response = Response("bye\n", mimetype="text/plain")
    # Deletion: the same name and path, with an Expires date in the past.
    response.headers.add("Set-Cookie", str(tarnwick.Cookie("visits", "", expires=PAST)))
    return response


if __name__ == "__main__":
    server = make_server("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 8000, app)
    print(f"serving on http://127.0.0.1:{server.server_port}/", flush=True)
    server.serve_forever()
