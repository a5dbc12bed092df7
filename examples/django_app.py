"""Django with tarnwick, in one file: request.COOKIES read natively by
Django's own rules through tarnwick_adapters' middleware, whose system check
runs from INSTALLED_APPS, several Set-Cookie headers, a deletion, a tampered
cookie that cannot cause a 500, and a Cookie header past 4096 characters read
as no cookies at all.

    python examples/django_app.py [PORT]    # http://127.0.0.1:8000/ by default
"""

import datetime
import sys
from wsgiref.simple_server import make_server

import django
from django.conf import settings
from django.core.wsgi import get_wsgi_application
from django.http import HttpRequest, HttpResponse
from django.urls import path

import tarnwick
from tarnwick_adapters.django import set_cookie

settings.configure(
    ROOT_URLCONF=__name__, ALLOWED_HOSTS=["127.0.0.1", "localhost"],
    # Its system check warns when the middleware is not first.
    INSTALLED_APPS=["tarnwick_adapters.django.CookieConfig"],
    # First, so that every later middleware reads the same COOKIES.
    MIDDLEWARE=["tarnwick_adapters.django.CookieMiddleware"],
    # Past 4096 characters: a request without cookies, so without a session
    # ("reject" answers 431 instead; the default, "fallback", reads the whole
    # header, as Django's own parser reads it).
    TARNWICK_COOKIE_OVERSIZE="empty",
)
django.setup()

THEMES = ("dark mode", "light mode", "crème")
PAST = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)


def visits_of(cookies: dict[str, str]) -> int:
    # A client can send anything: only a short run of ASCII digits counts.
    text = cookies.get("visits", "")
    return int(text) if text.isascii() and text.isdigit() and len(text) < 10 else 0


def index(request: HttpRequest) -> HttpResponse:
    # As Django's own parser would, the middleware reads WSGI's Latin-1 text
    # again as UTF-8: a value sent as raw UTF-8 bytes arrives as it was sent.
    cookies = request.COOKIES
    visits = visits_of(cookies) + 1
    # Never show a cookie's own text: compare it with the values you expect.
    theme = cookies.get("theme")
    response = HttpResponse(f"visit {visits}, theme {theme if theme in THEMES else 'none'}\n",
                            content_type="text/plain")
    # One Set-Cookie header each, through response.cookies.
    set_cookie(response, tarnwick.Cookie("visits", str(visits), max_age=3600, httponly=True,
                                         samesite="Lax"))
    set_cookie(response, tarnwick.Cookie("theme", "dark mode", samesite="Lax"))
    return response


def logout(request: HttpRequest) -> HttpResponse:
    response = HttpResponse("bye\n", content_type="text/plain")
    # Deletion: the same name and path, with an Expires date in the past.
    set_cookie(response, tarnwick.Cookie("visits", "", expires=PAST))
    return response


urlpatterns = [path("", index), path("logout", logout)]

if __name__ == "__main__":
    server = make_server("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 8000,
                         get_wsgi_application())
    print(f"serving on http://127.0.0.1:{server.server_port}/", flush=True)
    server.serve_forever()
