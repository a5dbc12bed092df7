"""Flask (Werkzeug) with tarnwick: request.cookies read natively by Werkzeug's
own rules through tarnwick_adapters, several Set-Cookie headers, a deletion, a
tampered cookie that cannot cause a 500, and 431 for a Cookie header past
4096 characters, sessions on.

    python examples/flask_app.py [PORT]    # http://127.0.0.1:8000/ by default
"""

import datetime
import secrets
import sys

from flask import Flask, Response, request
from werkzeug.serving import make_server

import tarnwick
import tarnwick_adapters.flask
from tarnwick_adapters.flask import set_cookie


app = Flask(__name__)
# Flask opens the session, which reads the cookies, before anything else.
app.secret_key = secrets.token_hex()
# Past 4096 characters: answer 431. Left at its default, "fallback", the
# whole header is read, as Werkzeug's own parser reads it.
tarnwick_adapters.flask.init_app(app, oversize="reject")
THEMES = ("dark mode", "light mode", "crème")
PAST = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)


def visits_of(cookies: dict[str, str]) -> int:
    # A client can send anything: only a short run of ASCII digits counts.
    text = cookies.get("visits", "")
    return int(text) if text.isascii() and text.isdigit() and len(text) < 10 else 0


@app.get("/")
def index() -> Response:
    # Werkzeug reads the header's bytes as Latin-1 and keeps them so: a value
    # that a client sent as raw UTF-8 arrives garbled. Percent-encode non-ASCII
    # values when you set them and decode them (urllib.parse.unquote) when you
    # read them: Werkzeug's rules keep the escapes. A repeated name's get() is
    # its first value.
    cookies = request.cookies
    visits = visits_of(cookies) + 1
    # Never show a cookie's own text: compare it with the values you expect.
    theme = cookies.get("theme")
    response = Response(f"visit {visits}, theme {theme if theme in THEMES else 'none'}\n",
                        mimetype="text/plain")
    # One Set-Cookie header each (Werkzeug's headers keep repeated names).
    set_cookie(response, tarnwick.Cookie("visits", str(visits), max_age=3600, httponly=True,
                                         samesite="Lax"))
    set_cookie(response, tarnwick.Cookie("theme", "dark mode", samesite="Lax"))
    return response


@app.get("/logout")
def logout() -> Response:
    response = Response("bye\n", mimetype="text/plain")
    # Deletion: the same name and path, with an Expires date in the past.
    set_cookie(response, tarnwick.Cookie("visits", "", expires=PAST))
    return response


if __name__ == "__main__":
    server = make_server("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 8000, app)
    print(f"serving on http://127.0.0.1:{server.server_port}/", flush=True)
    server.serve_forever()
