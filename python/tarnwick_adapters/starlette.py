"""Starlette's request with its ``cookies`` read natively, and the route that hands it out.

    from tarnwick_adapters.starlette import Route
    app = Starlette(routes=[Route("/", index)])

``request.cookies`` is what Starlette itself gives, a plain ``dict``. A request subclass sets
``cookie_rules = "tarnwick"`` for ``tarnwick.parse``'s rules instead, with the consequences that
``tarnwick_adapters.Rules`` names. FastAPI takes ``tarnwick_adapters.fastapi.init_app``.
"""

import functools
import inspect
from collections.abc import Awaitable, Callable
from typing import Any, ClassVar, NoReturn

import starlette.requests
import starlette.routing
from starlette.exceptions import HTTPException
from starlette.responses import Response

import tarnwick

from . import CookieChoices, cookies, same_rules
from ._native import django_cookies

__all__ = ["Request", "Route", "set_cookie"]

# Starlette's cookie_parser is a copy of Django's.
same_rules("starlette", django_cookies, starlette.requests.cookie_parser, "1.6")


def _reject() -> NoReturn:
    raise HTTPException(431)


class Request(CookieChoices, starlette.requests.Request):
    """``starlette.requests.Request`` with its cookies read natively.

    ``cookie_rules`` says whose rules read the header: ``"framework"`` (the default), exactly
    Starlette's (which are Django's), or ``"tarnwick"``, ``tarnwick.parse``'s, which decode ``%XX``
    and split at commas, and which let a quoted name stand in for a ``__Host-`` cookie, one
    unbalanced quote hide every later cookie, and a malformed escape drop a value (see
    ``tarnwick_adapters.Rules``). ``cookie_oversize`` says what a ``Cookie`` header past 4096
    characters gives (see ``tarnwick_adapters.Oversize``); ``"reject"`` raises Starlette's
    ``HTTPException(431)``."""

    @property
    def cookies(self) -> dict[str, str]:
        # The attribute Starlette caches its own cookies in, looked up without an AttributeError
        # (which costs more than reading a short header).
        cached: dict[str, str] | None = self.__dict__.get("_cookies")
        if cached is not None:
            return cached
        # Starlette reads each Cookie header as Latin-1 and parses it on its own, a later header's
        # value of a name replacing an earlier one's. Its headers.getlist reads the scope's list
        # of lowercase names so; read here without making the Headers object.
        headers = [value.decode("latin-1") for name, value in self.scope["headers"]
                   if name == b"cookie"]
        rules, oversize = self.cookie_rules, self.cookie_oversize
        if len(headers) == 1:
            found = cookies(headers[0], rules, oversize, django_cookies, _reject)
        else:
            found = {}
            for header in headers:
                found.update(cookies(header, rules, oversize, django_cookies, _reject))
        self._cookies = found
        return found


def convert(request_class: type[Request], request: starlette.requests.Request) -> Request:
    """`request` as a `request_class` instance, on the same scope and ASGI channels."""
    return request_class(request.scope, request.receive, request._send)


def handing_out(request_class: type[Request], endpoint: Callable[..., Any]) -> Callable[..., Any]:
    """`endpoint`, called with a `request_class` instance in place of Starlette's request; sync
    stays sync (Starlette runs it in a thread), async stays async."""
    if inspect.iscoroutinefunction(endpoint):
        @functools.wraps(endpoint)
        async def call_async(request: starlette.requests.Request) -> Any:
            awaited: Awaitable[Any] = endpoint(convert(request_class, request))
            return await awaited
        return call_async

    @functools.wraps(endpoint)
    def call(request: starlette.requests.Request) -> Any:
        return endpoint(convert(request_class, request))
    return call


class Route(starlette.routing.Route):
    """``starlette.routing.Route`` whose function endpoints get a ``request_class`` request.
    A class endpoint (``HTTPEndpoint``) makes its own requests and is left as it is."""

    request_class: ClassVar[type[Request]] = Request

    def __init__(self, path: str, endpoint: Callable[..., Any], **kwargs: Any) -> None:
        if inspect.isfunction(endpoint) or inspect.ismethod(endpoint):
            endpoint = handing_out(self.request_class, endpoint)
        super().__init__(path, endpoint, **kwargs)


def set_cookie(response: Response, cookie: tarnwick.Cookie) -> None:
    """Send `cookie` as one more ``Set-Cookie`` header of `response`."""
    response.headers.append("set-cookie", str(cookie))
