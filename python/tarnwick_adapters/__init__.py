"""tarnwick behind the cookie attribute of a web framework.

One submodule per framework, each importing only its own framework:

- ``tarnwick_adapters.flask`` and ``tarnwick_adapters.werkzeug``: a request class;
- ``tarnwick_adapters.django``: a middleware;
- ``tarnwick_adapters.starlette``: a request class and the route class that hands it out;
- ``tarnwick_adapters.fastapi``: the same route for FastAPI's routers.

Each decodes the header as its framework does, keeps the type that the framework documents for its
cookies, and sends a ``tarnwick.Cookie`` with ``set_cookie(response, cookie)``.

``tarnwick.parse`` reads only the first 4096 characters of a header. Past that, each adapter does
what its ``oversize`` setting says (see ``Oversize``); none drops a cookie unless told to.
"""

from collections.abc import Callable
from typing import Any, ClassVar, Literal, NoReturn, TypeVar, cast, get_args

import tarnwick

__all__ = ["LIMIT", "Oversize", "OversizeChoice", "checked", "read"]

#: The characters of one header that ``tarnwick.parse`` reads.
LIMIT = 4096

#: What to do with a header longer than ``LIMIT``:
#:
#: - ``"fallback"`` (the default): parse it with the framework's own parser, which reads it all;
#: - ``"reject"``: answer 431 Request Header Fields Too Large;
#: - ``"empty"``: read no cookies at all, as a request without a session.
Oversize = Literal["fallback", "reject", "empty"]

_CHOICES: tuple[str, ...] = get_args(Oversize)

T = TypeVar("T")


def checked(oversize: str) -> Oversize:
    """`oversize` itself, once it is one of the choices: a typo fails at start-up, not on the
    first long header."""
    if oversize in _CHOICES:
        return cast(Oversize, oversize)
    raise ValueError(f"oversize must be one of {', '.join(map(repr, _CHOICES))}, not {oversize!r}")


def read(text: str, oversize: Oversize, fallback: Callable[[str], T],
         reject: Callable[[], NoReturn]) -> dict[str, str] | T:
    """The cookies of one header's decoded text, by tarnwick up to ``LIMIT`` characters and by
    the `oversize` choice past it."""
    if len(text) <= LIMIT:
        return tarnwick.parse(text)
    if oversize == "fallback":
        return fallback(text)
    if oversize == "reject":
        reject()
    return {}


class OversizeChoice:
    """``cookie_oversize``, a request class's choice past ``LIMIT``, checked when a subclass is
    made."""

    cookie_oversize: ClassVar[Oversize] = "fallback"

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        checked(cls.cookie_oversize)
