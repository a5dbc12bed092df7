"""Django's ``request.COOKIES`` from tarnwick, and ``tarnwick.Cookie`` on its responses.

    MIDDLEWARE = ["tarnwick_adapters.django.CookieMiddleware", ...]   # first
    TARNWICK_COOKIE_OVERSIZE = "fallback"                             # or "reject", "empty"

``request.COOKIES`` stays a plain ``dict``, for WSGI and ASGI requests alike.
"""

import copy
import http.cookies
from collections.abc import Awaitable, Callable
from typing import Any, NoReturn

import django.http
from asgiref.sync import iscoroutinefunction, markcoroutinefunction
from django.conf import settings
from django.core.exceptions import ImproperlyConfigured
from django.core.handlers.wsgi import WSGIRequest

import tarnwick

from . import Oversize, checked, read

__all__ = ["CookieMiddleware", "TarnwickMorsel", "set_cookie"]


class _TooLarge(Exception):
    pass


def _reject() -> NoReturn:
    raise _TooLarge


def _header(request: Any) -> str:
    """The Cookie header's text, decoded as Django's own COOKIES decodes it."""
    if isinstance(request, WSGIRequest):
        # WSGI gives the bytes read as Latin-1; Django reads them again as UTF-8, a malformed
        # sequence becoming U+FFFD (django.core.handlers.wsgi.get_str_from_wsgi).
        raw: str = request.environ.get("HTTP_COOKIE", "")
        return raw.encode("latin-1").decode(errors="replace")
    # ASGIRequest: its META holds the headers read as Latin-1, several Cookie headers joined by
    # "; ", and Django parses that text as it is.
    text: str = request.META.get("HTTP_COOKIE", "")
    return text


class CookieMiddleware:
    """Sets ``request.COOKIES`` from ``tarnwick.parse``; put it first in ``MIDDLEWARE`` so that the
    session, CSRF and authentication middleware read it too.

    The ``TARNWICK_COOKIE_OVERSIZE`` setting says what a header past 4096 characters gives (see
    ``tarnwick_adapters.Oversize``); ``"reject"`` answers 431 before any later middleware runs."""

    sync_capable = True
    async_capable = True

    def __init__(self, get_response: Callable[[Any], Any]) -> None:
        self.get_response = get_response
        choice = getattr(settings, "TARNWICK_COOKIE_OVERSIZE", "fallback")
        try:
            self.oversize: Oversize = checked(choice)
        except ValueError as e:
            raise ImproperlyConfigured(f"TARNWICK_COOKIE_OVERSIZE: {e}") from None
        self.is_async = iscoroutinefunction(get_response)
        if self.is_async:
            markcoroutinefunction(self)

    def _too_large(self, request: Any) -> bool:
        """Sets request.COOKIES; True when the request is to be answered 431."""
        try:
            request.COOKIES = read(_header(request), self.oversize, django.http.parse_cookie,
                                   _reject)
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
