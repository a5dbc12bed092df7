#!/usr/bin/env python3
"""A request of each web framework, with and without its tarnwick adapter.

    .venv/bin/python bench/frameworks.py            # the frameworks this interpreter has
    .venv/bin/python bench/frameworks.py --quick    # a smoke run
    python3.12 bench/run.py --frameworks            # the same, inside bench/.venv, after the rest

One request is the framework's whole in-process path: a WSGI app called with an environ and a
start_response that keeps nothing, an ASGI app awaited with a scope on one event loop. Its Cookie
header is one of the realistic headers of bench/corpus.py, of 5 pairs (544 characters) or 20 (1976);
its view reads the session cookie and answers it as a short text. Each app is minimal, or typical:
sessions on (Flask's signed-cookie session, Django's session, CSRF and authentication middleware on
signed-cookie sessions, Starlette's SessionMiddleware), each of which reads the cookies first. The
adapter is wired as its docstring says, with its default rules (the framework's own, natively);
without it the framework's own parser reads the header. Both variants of a framework run in one
process, interleaved round by round, and "saved" is one minus the median of the per-round ratios of
their times.
"""

import argparse
import asyncio
import importlib.util
import io
import os
import sys
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))   # bench/corpus.py
import corpus  # noqa: E402

# pairs -> (header, the session cookie's value)
HEADERS = {pairs: (corpus.realistic_headers()[pairs][1],
                   corpus.realistic_headers()[pairs][2]["sessionid"]) for pairs in ("5", "20")}
ENVIRON = {"REQUEST_METHOD": "GET", "PATH_INFO": "/", "SERVER_NAME": "localhost",
           "SERVER_PORT": "80", "SERVER_PROTOCOL": "HTTP/1.1", "wsgi.url_scheme": "http",
           "HTTP_HOST": "localhost",
           "wsgi.errors": sys.stderr, "wsgi.multithread": False, "wsgi.multiprocess": False,
           "wsgi.run_once": False, "wsgi.version": (1, 0)}
SCOPE = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET",
         "scheme": "http", "path": "/", "raw_path": b"/", "root_path": "", "query_string": b"",
         "client": ("127.0.0.1", 50000), "server": ("localhost", 80)}
SECRET = "a key for the benchmark's sessions"


# -- one app per framework and variant: (kind, app) or (kind, app, path) ---------------------------

def flask_app(adapter, typical):
    import flask

    import tarnwick_adapters.flask
    app = flask.Flask(__name__)
    if typical:  # Flask opens its signed-cookie session before the view
        app.secret_key = SECRET
    if adapter:
        tarnwick_adapters.flask.init_app(app)

    @app.get("/")
    def index():
        return flask.request.cookies["sessionid"]
    return "wsgi", app


DJANGO_MIDDLEWARE = "tarnwick_adapters.django.CookieMiddleware"


def django_index(request):
    from django.http import HttpResponse
    return HttpResponse(request.COOKIES["sessionid"])


async def django_async_index(request):
    # Under ASGI a sync view adds a hop to a thread and back to every request.
    return django_index(request)


urlpatterns: list = []


# Sessions on signed cookies (no database), CSRF and authentication: what a typical site runs.
DJANGO_TYPICAL = ["django.contrib.sessions.middleware.SessionMiddleware",
                  "django.middleware.csrf.CsrfViewMiddleware",
                  "django.contrib.auth.middleware.AuthenticationMiddleware"]


def django_settings(adapter, typical):
    import django
    from django.conf import settings
    from django.test import override_settings
    from django.urls import path
    if not settings.configured:
        settings.configure(ROOT_URLCONF=__name__, ALLOWED_HOSTS=["*"], SECRET_KEY=SECRET,
                           INSTALLED_APPS=["django.contrib.auth", "django.contrib.contenttypes",
                                           "django.contrib.sessions"],
                           SESSION_ENGINE="django.contrib.sessions.backends.signed_cookies")
        django.setup()
        urlpatterns.extend([path("", django_index), path("async", django_async_index)])
    middleware = ([DJANGO_MIDDLEWARE] if adapter else []) + (DJANGO_TYPICAL if typical else [])
    return override_settings(MIDDLEWARE=middleware)


def django_app(adapter, typical):
    from django.core.wsgi import get_wsgi_application
    with django_settings(adapter, typical):   # the handler reads its middleware when it is made
        return "wsgi", get_wsgi_application()


def django_asgi_app(adapter, typical):
    from django.core.asgi import get_asgi_application
    with django_settings(adapter, typical):
        return "asgi", get_asgi_application(), "/async"


def starlette_middleware(typical):
    from starlette.middleware import Middleware
    from starlette.middleware.sessions import SessionMiddleware
    return [Middleware(SessionMiddleware, secret_key=SECRET)] if typical else []


def starlette_app(adapter, typical):
    import starlette.routing
    from starlette.applications import Starlette
    from starlette.responses import PlainTextResponse

    import tarnwick_adapters.starlette

    async def index(request):
        return PlainTextResponse(request.cookies["sessionid"])
    route = tarnwick_adapters.starlette.Route if adapter else starlette.routing.Route
    # Starlette's SessionMiddleware reads the cookies of a request of its own, which no route
    # hands out: it keeps Starlette's parser.
    return "asgi", Starlette(routes=[route("/", index)], middleware=starlette_middleware(typical))


def fastapi_app(adapter, typical):
    import fastapi
    from fastapi.responses import PlainTextResponse

    import tarnwick_adapters.fastapi
    app = fastapi.FastAPI(middleware=starlette_middleware(typical))
    if adapter:
        tarnwick_adapters.fastapi.init_app(app)

    @app.get("/")
    async def index(request: fastapi.Request) -> PlainTextResponse:
        return PlainTextResponse(request.cookies["sessionid"])
    return "asgi", app


# framework -> (modules it needs, the app builder)
FRAMEWORKS = {
    "Flask": (("flask",), flask_app),
    "Django (WSGI)": (("django",), django_app),
    "Django (ASGI)": (("django",), django_asgi_app),
    "Starlette": (("starlette",), starlette_app),
    "FastAPI": (("fastapi",), fastapi_app),
}


# -- one request ------------------------------------------------------------------------------------

def requester(loop, header, kind, app, path="/"):
    """A call that makes one request with `header` and returns its body."""
    if kind == "wsgi":
        def start_response(status, headers, exc_info=None):
            return None

        def request():
            body = app({**ENVIRON, "HTTP_COOKIE": header, "wsgi.input": io.BytesIO()},
                       start_response)
            try:
                return b"".join(body)
            finally:
                getattr(body, "close", lambda: None)()
        return request

    async def one():
        sent = []
        received = []

        async def receive():
            # The body once; then nothing until the app stops listening (Django waits for a
            # disconnect while its view runs).
            if received:
                await asyncio.Future()
            received.append(True)
            return {"type": "http.request", "body": b"", "more_body": False}

        async def send(message):
            sent.append(message)
        headers = [(b"host", b"localhost"), (b"cookie", header.encode("latin-1"))]
        await app({**SCOPE, "path": path, "raw_path": path.encode(), "headers": headers}, receive,
                  send)
        return b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body")

    return lambda: loop.run_until_complete(one())


def versions():
    from importlib.metadata import PackageNotFoundError, version
    out = []
    for pkg in ("tarnwick", "Flask", "Werkzeug", "Django", "starlette", "fastapi"):
        try:
            out.append(f"{pkg} {version(pkg)}")
        except PackageNotFoundError:
            out.append(f"{pkg} (missing)")
    return ", ".join(out)


def median(xs):
    s = sorted(xs)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def measure(builder, typical, pairs, rounds, sample, loop):
    """(time per request without, with, saved) for one framework, app and header; a reason when
    it cannot be measured."""
    header, session = HEADERS[pairs]
    calls = {}
    for adapter in (False, True):
        call = requester(loop, header, *builder(adapter, typical))
        body = call()
        if body != session.encode():
            return f"wrong body {'with' if adapter else 'without'} the adapter: {body[:60]!r}"
        calls[adapter] = call
    timers = {a: timeit.Timer(c) for a, c in calls.items()}
    n, t = timers[False].autorange()
    number = max(1, int(n * sample / t))   # calls per sample of about `sample` seconds
    times = {False: [], True: []}
    for r in range(rounds):
        for adapter in ((False, True) if r % 2 else (True, False)):
            times[adapter].append(timers[adapter].timeit(number) / number)
    ratio = median([w / wo for w, wo in zip(times[True], times[False])])
    return median(times[False]), median(times[True]), 1 - ratio


def run(quick=False, rounds=None, sample=None, out=print):
    """Times every installed framework; returns the Markdown table it printed."""
    rounds = rounds or (5 if quick else 31)
    sample = sample or (0.01 if quick else 0.05)
    lines = ["### a request, without and with the adapter (realistic headers of 5 and 20 pairs)",
             "", versions(), "", "| framework | app | pairs | without | with | saved |",
             "|---|---|---:|---:|---:|---:|"]
    loop = asyncio.new_event_loop()
    try:
        for name, (modules, builder) in FRAMEWORKS.items():
            for typical in (False, True):
                for pairs in HEADERS:
                    row = f"| {name} | {'typical' if typical else 'minimal'} | {pairs} |"
                    if any(importlib.util.find_spec(m) is None for m in modules):
                        lines.append(f"{row} — | — | not installed |")
                        continue
                    got = measure(builder, typical, pairs, rounds, sample, loop)
                    if isinstance(got, str):
                        lines.append(f"{row} — | — | {got} |")
                        continue
                    without, with_, saved = got
                    lines.append(f"{row} {without * 1e6:.1f} µs | {with_ * 1e6:.1f} µs | "
                                 f"{saved * 100:.0f} % |")
    finally:
        loop.close()
    table = "\n".join(lines)
    out(table)
    return table


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="few, short rounds: a smoke run")
    p.add_argument("--rounds", type=int, help="interleaved rounds (default 31, quick 5)")
    args = p.parse_args(argv)
    import platform
    print(f"{platform.python_implementation()} {platform.python_version()}, "
          f"{os.cpu_count()} CPUs\n")
    table = run(args.quick, args.rounds)
    return 1 if "wrong body" in table else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
