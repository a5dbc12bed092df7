"""Django with tarnwick, in one file: cookies read with tarnwick.parse,
several Set-Cookie headers through response.cookies, a deletion, and a
tampered cookie that cannot cause a 500.

    python examples/django_app.py [PORT]    # http://127.0.0.1:8000/ by default
"""

import datetime
import http.cookies
import sys
from wsgiref.simple_server import make_server

import django
from django.conf import settings
from django.core.wsgi import get_wsgi_application
from django.http import HttpRequest, HttpResponse
from django.urls import path

import tarnwick

settings.configure(ROOT_URLCONF=__name__, ALLOWED_HOSTS=["127.0.0.1", "localhost"],
                   MIDDLEWARE=[], INSTALLED_APPS=[])
django.setup()

THEMES = ("dark mode", "light mode")
PAST = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)


def set_cookie(response: HttpResponse, cookie: tarnwick.Cookie) -> None:
    """Send `cookie` as one Set-Cookie header of `response`."""
    # HttpResponse.headers holds one value per name, so Django writes each
    # Set-Cookie header from a morsel of response.cookies, as
    # Morsel.OutputString(): "key=coded_value", and nothing more when the
    # morsel has no attributes of its own. tarnwick's text goes in whole.
    name = cookie.name or ""
    morsel: http.cookies.Morsel[str] = http.cookies.Morsel()
    morsel.set(name, cookie.value or "", str(cookie).removeprefix(name + "="))
    response.cookies[name] = morsel


def visits_of(cookies: dict[str, str]) -> int:
    # A client can send anything: only a short run of ASCII digits counts.
    text = cookies.get("visits", "")
    return int(text) if text.isascii() and text.isdigit() and len(text) < 10 else 0


def index(request: HttpRequest) -> HttpResponse:
    cookies = tarnwick.parse(request.META.get("HTTP_COOKIE", ""))
    visits = visits_of(cookies) + 1
    # Never show a cookie's own text: compare it with the values you expect.
    theme = cookies.get("theme")
    response = HttpResponse(f"visit {visits}, theme {theme if theme in THEMES else 'none'}\n",
                            content_type="text/plain")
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
