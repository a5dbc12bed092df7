"""Werkzeug's request with its ``cookies`` read natively.

    class Request(tarnwick_adapters.werkzeug.Request): ...   # plain Werkzeug
    tarnwick_adapters.flask.init_app(app)                      # Flask

``request.cookies`` is what Werkzeug itself gives: an ``ImmutableMultiDict`` (the request's
``dict_storage_class``) of every pair in order, ``getlist`` giving each value of a repeated name.
A subclass sets ``cookie_rules = "tarnwick"`` for ``tarnwick.parse``'s rules instead (see
``tarnwick_adapters.Rules``), and ``cookie_oversize`` for headers past 4096 characters (see
``tarnwick_adapters.Oversize``).
"""

from collections.abc import Callable
from functools import cache
from typing import NoReturn, cast

import werkzeug.sansio.request
import werkzeug.wrappers
from werkzeug.datastructures import ImmutableMultiDict, MultiDict
from werkzeug.exceptions import RequestHeaderFieldsTooLarge
from werkzeug.sansio.http import parse_cookie
from werkzeug.sansio.response import Response as SansIOResponse
from werkzeug.utils import cached_property

import tarnwick

from . import CookieChoices, cookies, same_rules
from ._native import werkzeug_cookies, werkzeug_mapping

__all__ = ["Request", "TarnwickCookies", "set_cookie"]

# Werkzeug's rules changed in 3.1.9: an earlier one would read otherwise than the adapter.
same_rules("Werkzeug", lambda text: MultiDict(werkzeug_cookies(text)), parse_cookie, "3.1.9")


@cache
def _takes_mapping(cls: type) -> bool:
    """Whether `cls` is built as ``MultiDict`` builds itself, so that the mapping form of the
    pairs gives it what the pairs do, without a tuple a pair."""
    return issubclass(cls, MultiDict) and cls.__init__ is MultiDict.__init__


def _reject() -> NoReturn:
    raise RequestHeaderFieldsTooLarge()


class TarnwickCookies(CookieChoices, werkzeug.sansio.request.Request):
    """Mixed in before a Werkzeug request class: ``cookies`` read natively.

    ``cookie_rules`` says whose rules read the header: ``"framework"`` (the default), exactly
    Werkzeug's, or ``"tarnwick"``, ``tarnwick.parse``'s, which decode ``%XX`` and split at commas,
    and which let a quoted name stand in for a ``__Host-`` cookie, one unbalanced quote hide every
    later cookie, a malformed escape drop a value, and a repeated name keep one value (see
    ``tarnwick_adapters.Rules``). ``cookie_oversize`` says what a ``Cookie`` header past 4096
    characters gives (see ``tarnwick_adapters.Oversize``); ``"reject"`` raises Werkzeug's 431
    exception."""

    @cached_property
    def cookies(self) -> ImmutableMultiDict[str, str]:
        # Werkzeug parses its headers joined by ";", as the server gave them: in WSGI, the bytes
        # read as Latin-1, with no second decoding.
        text = ";".join(self.headers.getlist("Cookie"))
        storage = self.dict_storage_class
        own: Callable[[str], dict[str, str | list[str]] | list[tuple[str, str]]] = (
            werkzeug_mapping if _takes_mapping(storage) else werkzeug_cookies)
        found = cookies(text, self.cookie_rules, self.cookie_oversize, own, self._too_large)
        return cast(ImmutableMultiDict[str, str], storage(found))

    def _too_large(self) -> None:
        # A subclass may answer later instead of raising.
        _reject()


class Request(TarnwickCookies, werkzeug.wrappers.Request):
    """``werkzeug.wrappers.Request`` with its cookies read natively."""


def set_cookie(response: SansIOResponse, cookie: tarnwick.Cookie) -> None:
    """Send `cookie` as one more ``Set-Cookie`` header of `response`."""
    response.headers.add("Set-Cookie", str(cookie))
