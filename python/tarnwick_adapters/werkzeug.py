"""Werkzeug's request with its ``cookies`` from tarnwick.

    class Request(tarnwick_adapters.werkzeug.Request): ...   # plain Werkzeug
    app.request_class = tarnwick_adapters.flask.Request        # Flask

``request.cookies`` stays an ``ImmutableMultiDict``, of one value per name: the last one given.
"""

from typing import NoReturn, cast

import werkzeug.sansio.request
import werkzeug.wrappers
from werkzeug.datastructures import ImmutableMultiDict
from werkzeug.exceptions import RequestHeaderFieldsTooLarge
from werkzeug.sansio.http import parse_cookie
from werkzeug.sansio.response import Response as SansIOResponse
from werkzeug.utils import cached_property

import tarnwick

from . import OversizeChoice, read

__all__ = ["Request", "TarnwickCookies", "set_cookie"]


def _reject() -> NoReturn:
    raise RequestHeaderFieldsTooLarge()


class TarnwickCookies(OversizeChoice, werkzeug.sansio.request.Request):
    """Mixed in before a Werkzeug request class: ``cookies`` from ``tarnwick.parse``.

    ``cookie_oversize`` says what a ``Cookie`` header past 4096 characters gives (see
    ``tarnwick_adapters.Oversize``); ``"reject"`` raises Werkzeug's 431 exception."""

    @cached_property
    def cookies(self) -> ImmutableMultiDict[str, str]:
        # Werkzeug parses the header text as the server gave it: in WSGI, its bytes read as
        # Latin-1, with no second decoding (werkzeug.http.parse_cookie's is not on this path).
        text = ";".join(self.headers.getlist("Cookie"))
        cookies = self.dict_storage_class(read(text, self.cookie_oversize, parse_cookie, _reject))
        return cast(ImmutableMultiDict[str, str], cookies)


class Request(TarnwickCookies, werkzeug.wrappers.Request):
    """``werkzeug.wrappers.Request`` with its cookies from tarnwick."""


def set_cookie(response: SansIOResponse, cookie: tarnwick.Cookie) -> None:
    """Send `cookie` as one more ``Set-Cookie`` header of `response`."""
    response.headers.add("Set-Cookie", str(cookie))
