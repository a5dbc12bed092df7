"""Starlette's request with its ``cookies`` from tarnwick, and the route that hands it out.

    from tarnwick_adapters.starlette import Route
    app = Starlette(routes=[Route("/", index)])

``request.cookies`` stays a plain ``dict``. FastAPI's routers take
``tarnwick_adapters.fastapi.Route``.
"""

import functools
import inspect
from collections.abc import Awaitable, Callable
from typing import Any, ClassVar, NoReturn

import starlette.requests
import starlette.routing
from starlette.exceptions import HTTPException
from starlette.requests import cookie_parser
from starlette.responses import Response

import tarnwick

from . import OversizeChoice, read

__all__ = ["Request", "Route", "set_cookie"]


def _reject() -> NoReturn:
    raise HTTPException(431)


class Request(OversizeChoice, starlette.requests.Request):
    """``starlette.requests.Request`` with its cookies from tarnwick.

    ``cookie_oversize`` says what a ``Cookie`` header past 4096 characters gives (see
    ``tarnwick_adapters.Oversize``); ``"reject"`` raises Starlette's ``HTTPException(431)``."""

    @property
    def cookies(self) -> dict[str, str]:
        # The attribute Starlette caches its own cookies in.
        try:
            return self._cookies
        except AttributeError:
            pass
        # Starlette reads each Cookie header as Latin-1 and parses it on its own, a later header's
        # value of a name replacing an earlier one's.
        headers = self.headers.getlist("cookie")
        oversize = self.cookie_oversize
        if len(headers) == 1:
            cookies = read(headers[0], oversize, cookie_parser, _reject)
        else:
            cookies = {}
            for header in headers:
                cookies.update(read(header, oversize, cookie_parser, _reject))
        self._cookies = cookies
        return cookies


def handing_out(request_class: type[Request], endpoint: Callable[..., Any]) -> Callable[..., Any]:
    """`endpoint`, called with a `request_class` instance in place of Starlette's request; sync
    stays sync (Starlette runs it in a thread), async stays async."""
    if inspect.iscoroutinefunction(endpoint):
        @functools.wraps(endpoint)
        async def call_async(request: starlette.requests.Request) -> Any:
            awaited: Awaitable[Any] = endpoint(request_class(request.scope, request.receive))
            return await awaited
        return call_async

    @functools.wraps(endpoint)
    def call(request: starlette.requests.Request) -> Any:
        return endpoint(request_class(request.scope, request.receive))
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
