"""Django's ``request.COOKIES`` read natively, and ``tarnwick.Cookie`` on its responses.

    INSTALLED_APPS = ["tarnwick_adapters.django.CookieConfig", ...]  # its system check
    MIDDLEWARE = ["tarnwick_adapters.django.CookieMiddleware", ...]   # first
    TARNWICK_COOKIE_RULES = "framework"                               # or "tarnwick"
    TARNWICK_COOKIE_OVERSIZE = "fallback"                             # or "reject", "empty"

``request.COOKIES`` is what Django itself gives, a plain ``dict``, for WSGI and ASGI requests
alike. ``TARNWICK_COOKIE_RULES = "tarnwick"`` reads by ``tarnwick.parse``'s rules instead, with the
consequences that ``tarnwick_adapters.Rules`` names.
"""

import copy
import http.cookies
from collections.abc import Awaitable, Callable
from typing import Any, NoReturn

import django.http
from asgiref.sync import iscoroutinefunction, markcoroutinefunction
from django.apps import AppConfig
from django.conf import settings
from django.core import checks
from django.core.exceptions import ImproperlyConfigured
from django.core.handlers.wsgi import WSGIRequest, get_str_from_wsgi

import tarnwick

from . import Oversize, Rules, checked, checked_rules, cookies, same_rules
from ._native import django_cookies

__all__ = ["CookieConfig", "CookieMiddleware", "TarnwickMorsel", "set_cookie"]

same_rules("Django", django_cookies, django.http.parse_cookie, "6.0")


class _TooLarge(Exception):
    pass


def _reject() -> NoReturn:
    raise _TooLarge


def _header(request: Any) -> str:
    """The Cookie header's text, decoded as Django's own COOKIES decodes it."""
    if isinstance(request, WSGIRequest):
        # WSGI gives the bytes read as Latin-1; Django reads them again as UTF-8.
        wsgi: str = get_str_from_wsgi(request.environ, "HTTP_COOKIE", "")
        return wsgi
    # ASGIRequest: its META holds the headers read as Latin-1, several Cookie headers joined by
    # "; ", and Django parses that text as it is.
    text: str = request.META.get("HTTP_COOKIE", "")
    return text


class CookieMiddleware:
    """Sets ``request.COOKIES``, natively; put it first in ``MIDDLEWARE`` so that the session, CSRF
    and authentication middleware read it too (``CookieConfig``'s check warns when not).

    The ``TARNWICK_COOKIE_RULES`` setting says whose rules read the header: ``"framework"`` (the
    default), exactly Django's, or ``"tarnwick"``, ``tarnwick.parse``'s, which decode ``%XX`` and
    split at commas, and which let a quoted name stand in for a ``__Host-`` cookie, one unbalanced
    quote hide every later cookie, and a malformed escape drop a value (see
    ``tarnwick_adapters.Rules``). ``TARNWICK_COOKIE_OVERSIZE`` says what a header past 4096
    characters gives (see ``tarnwick_adapters.Oversize``); ``"reject"`` answers 431 before any
    later middleware runs."""

    sync_capable = True
    async_capable = True

    def __init__(self, get_response: Callable[[Any], Any]) -> None:
        self.get_response = get_response
        choice = getattr(settings, "TARNWICK_COOKIE_OVERSIZE", "fallback")
        try:
            self.oversize: Oversize = checked(choice)
        except ValueError as e:
            raise ImproperlyConfigured(f"TARNWICK_COOKIE_OVERSIZE: {e}") from None
        try:
            self.rules: Rules = checked_rules(getattr(settings, "TARNWICK_COOKIE_RULES",
                                                      "framework"))
        except ValueError as e:
            raise ImproperlyConfigured(f"TARNWICK_COOKIE_RULES: {e}") from None
        self.is_async = iscoroutinefunction(get_response)
        if self.is_async:
            markcoroutinefunction(self)

    def _too_large(self, request: Any) -> bool:
        """Sets request.COOKIES; True when the request is to be answered 431."""
        try:
            request.COOKIES = cookies(_header(request), self.rules, self.oversize,
                                      django_cookies, _reject)
        except _TooLarge:
            return True
        return False

    def __call__(self, request: Any) -> Any:
        if self.is_async:
            return self.__acall__(request)
        if self._too_large(request):
            return _refusal()
        return self.get_response(request)

    async def __acall__(self, request: Any) -> Any:
        if self._too_large(request):
            return _refusal()
        response: Awaitable[Any] = self.get_response(request)
        return await response


def _refusal() -> Any:
    return django.http.HttpResponse("Request Header Fields Too Large\n", status=431,
                                    content_type="text/plain")


class TarnwickMorsel(http.cookies.Morsel[str]):
    """A morsel whose ``Set-Cookie`` text is a ``tarnwick.Cookie``'s own rendering.

    Django writes one ``Set-Cookie`` header for each morsel in ``response.cookies``, from its
    ``OutputString()``; ``key``, ``value`` and ``coded_value`` are what Django's test client sends
    back."""

    def __init__(self, cookie: tarnwick.Cookie) -> None:
        super().__init__()
        # Rendered now, so that a control character raises in the view that set it.
        self._text = str(cookie)
        self._cookie = copy.copy(cookie)
        # The name goes out as it is (None as "None"), so the value's coding follows it.
        key = str(cookie.name)
        coded = str(tarnwick.Cookie(cookie.name, cookie.value, None))[len(key) + 1:]
        # Morsel.set refuses what Django's own set_cookie refuses: a reserved or illegal name.
        self.set(key, str(cookie.value), coded)

    def OutputString(self, attrs: Any = None) -> str:
        return self._text

    def __reduce__(self) -> tuple[type["TarnwickMorsel"], tuple[tarnwick.Cookie]]:
        # Morsel's own pickled state would lose the text (Django's cache pickles responses).
        return type(self), (self._cookie,)


def set_cookie(response: django.http.HttpResponseBase, cookie: tarnwick.Cookie) -> None:
    """Send `cookie` as one ``Set-Cookie`` header of `response`, replacing a cookie of the same
    name set before, as ``response.set_cookie`` does."""
    morsel = TarnwickMorsel(cookie)
    response.cookies[morsel.key] = morsel


MIDDLEWARE_PATH = f"{__name__}.CookieMiddleware"
# The middleware that read request.COOKIES: each parses the header again when it runs first.
READERS = ("django.contrib.sessions.middleware.SessionMiddleware",
           "django.middleware.csrf.CsrfViewMiddleware",
           "django.contrib.auth.middleware.AuthenticationMiddleware")


def check_middleware(app_configs: Any = None, **kwargs: Any) -> list[checks.CheckMessage]:
    """A warning when ``CookieMiddleware`` is missing from ``MIDDLEWARE`` or comes after a
    middleware that reads the cookies."""
    middleware = list(getattr(settings, "MIDDLEWARE", None) or [])
    if MIDDLEWARE_PATH not in middleware:
        return [checks.Warning(f"{MIDDLEWARE_PATH} is not in MIDDLEWARE",
                               hint="Put it first in MIDDLEWARE.", id="tarnwick.W001")]
    at = middleware.index(MIDDLEWARE_PATH)
    before = [m for m in middleware[:at] if m in READERS]
    if before:
        return [checks.Warning(
            f"{MIDDLEWARE_PATH} comes after {', '.join(before)}, which read the cookies first "
            "by Django's own parser", hint="Put it first in MIDDLEWARE.", id="tarnwick.W002")]
    return []


class CookieConfig(AppConfig):  # type: ignore[misc]  # Django ships no types
    """The app of the adapter's system check: ``"tarnwick_adapters.django.CookieConfig"`` in
    ``INSTALLED_APPS``."""

    name = __name__
    label = "tarnwick_adapters"
    verbose_name = "tarnwick cookies"

    def ready(self) -> None:
        checks.register(check_middleware)
