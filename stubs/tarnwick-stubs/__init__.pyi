"""Fast HTTP cookies: read a ``Cookie:`` header, write ``Set-Cookie:`` headers.

Request side: ``parse`` turns the text of a ``Cookie:`` header into a ``dict``
and ``unquote`` decodes one value; malformed header text never raises, a bad
pair is dropped. Response side: ``Cookie`` holds one cookie and ``str(cookie)``
is the value of its ``Set-Cookie:`` header; ``rfc822`` writes the HTTP date of
the ``Expires`` attribute. Cookies can be pickled and copied.

Only the first interpreter of a process can import the module.
"""

import datetime
from collections.abc import Callable
from typing import Any, Protocol, SupportsInt, TypeVar, type_check_only

from typing_extensions import disjoint_base

_C = TypeVar("_C", bound=Cookie)
_S_co = TypeVar("_S_co", covariant=True)

@type_check_only
class _DateLike(Protocol[_S_co]):
    """What rfc822 needs of its argument; datetime and date have it."""
    @property
    def month(self) -> int: ...
    def weekday(self) -> int: ...
    def strftime(self, format: str, /) -> _S_co: ...

DAYNAMES: list[str]
"""Weekday names for ``Expires``, Monday first (``http.cookies``' own list).

Looked up at each use: rebinding it changes later dates."""
MONTHNAMES: list[str | None]
"""Month names for ``Expires``, index 1 for January (``http.cookies``' own list).

Looked up at each use: rebinding it changes later dates."""
quote: Callable[[str | None], str | None]
"""How ``str(cookie)`` quotes a value: ``http.cookies``' quoting unless rebound.

A value of legal cookie characters comes back as it is; any other is put in
double quotes with its special characters escaped."""
__test__: dict[Any, Any]
"""An empty dict, where doctest looks for tests: the module has none of its own."""

# A native layout: no class derives from it and from another such base.
@disjoint_base
class Cookie:
    """One cookie, for a ``Set-Cookie:`` response header.

    ``str(cookie)`` is the header's value: ``name=value``, then ``Expires``,
    ``Max-Age``, ``Domain``, ``Path``, ``Secure``, ``HttpOnly`` and
    ``SameSite``, in that order, each only when it is set. Only the value is
    quoted; the name and the ``Domain``, ``Path`` and ``SameSite`` texts are
    written as they are, so validate them when they come from users. A text
    that would put a control character into the header makes ``str()`` and
    ``repr()`` raise ``ValueError``.

    To delete a cookie, send it again with the same name and path and an
    ``expires`` in the past: ``max_age=0`` writes no ``Max-Age`` at all.

    Every attribute has a fixed type, checked on each assignment.
    """

    name: str | None
    """The cookie's name, exactly a ``str`` or None (written as ``None``).

    Written verbatim: no quoting, so keep ``;``, ``=`` and spaces out of it."""
    value: str | None
    """The value, exactly a ``str`` or None (written as ``None``).

    Quoted by ``tarnwick.quote`` when it holds characters outside the cookie
    alphabet. Header text is Latin-1: percent-encode other text, and a literal
    ``%``, since ``parse`` decodes ``%XX`` on the way back."""
    path: str | None
    """The ``Path`` attribute; ``"/"`` by default, None or ``""`` for none.

    Written verbatim: a ``;`` in it adds an attribute, so validate it."""
    domain: str | None
    """The ``Domain`` attribute; None or ``""`` for none.

    Written verbatim: a ``;`` in it adds an attribute, so validate it."""
    samesite: str | None
    """The ``SameSite`` attribute (``"Strict"``, ``"Lax"`` or ``"None"``);
    None or ``""`` for none. Written verbatim."""
    secure: bool | None
    """Writes the ``Secure`` flag when true; only True, False or None."""
    httponly: bool | None
    """Writes the ``HttpOnly`` flag when true; only True, False or None."""
    @property
    def max_age(self) -> int:
        """The ``Max-Age`` attribute in seconds, 0 to 4294967295; 0 writes none.

        Assignment takes an ``int`` or anything with ``__int__`` (a float is
        truncated toward zero); out of range raises ``OverflowError``, other
        types ``TypeError``. It cannot be deleted."""
    @max_age.setter
    def max_age(self, value: SupportsInt, /) -> None: ...
    expires: datetime.datetime | None
    """The ``Expires`` attribute, a ``datetime.datetime`` or None for none.

    An aware time is converted to UTC; a naive one is taken as UTC."""
    def __init__(
        self,
        name: str | None,
        value: str | None,
        path: str | None = "/",
        domain: str | None = None,
        secure: bool | None = False,
        httponly: bool | None = False,
        max_age: SupportsInt = 0,
        expires: datetime.datetime | None = None,
        samesite: str | None = None,
    ) -> None:
        """A cookie with these attributes; each follows its attribute's rule.

        Calling ``__init__`` again resets every omitted argument to its default.
        """
    def __reduce__(self) -> tuple[Any, ...]:
        """The pickled form: the fields, with a checksum of their layout."""
    def __setstate__(self, __pyx_state: tuple[Any, ...] | None, /) -> None:
        """Restore the fields from a pickled state tuple."""

def parse(input: str) -> dict[str, str]:
    """Read the text of a ``Cookie:`` header into a new ``{name: value}`` dict.

    Pairs end at ``;`` or ``,`` outside double quotes; quotes are dropped and
    a value holding ``%`` or a backslash is decoded as by ``unquote``. A name
    given twice keeps its first place and takes the last value. A pair
    without ``=``, or whose value does not decode, is dropped. Only the first
    4096 characters are read. Never raises on header text; raises
    ``TypeError`` for anything but exactly a ``str``.

    >>> parse('sid=abc123; theme="dark mode"; lang=%C3%A9n')
    {'sid': 'abc123', 'theme': 'dark mode', 'lang': 'én'}
    """

def unquote(input: str) -> str | None:
    """Decode one cookie value: ``%XX`` escapes (runs of them as UTF-8),
    ``\\"``, ``\\\\`` and octal ``\\ooo``; None when an escape is malformed.

    >>> unquote('a%20b\\\\101')
    'a bA'
    """

def rfc822(d: _DateLike[_S_co]) -> _S_co:
    """The HTTP date of ``Expires``, such as ``'Tue, 05 Mar 2024 07:08:09 GMT'``.

    An aware ``datetime`` is converted to UTC first; a naive one (or a
    ``date``) is written as it is. Microseconds are not shown.
    """

def __pyx_unpickle_Cookie(
    __pyx_type: type[_C], __pyx_checksum: SupportsInt, __pyx_state: tuple[Any, ...] | None, /
) -> _C:
    """Rebuild a pickled ``Cookie``; raises ``pickle.PickleError`` for a pickle
    made for another field layout."""
