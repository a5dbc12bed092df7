"""A web framework's cookie attribute, read natively.

One submodule per framework, each importing only its own framework:

- ``tarnwick_adapters.flask``: ``init_app``, and ``tarnwick_adapters.werkzeug``: a request class;
- ``tarnwick_adapters.django``: a middleware, and an app for its system check;
- ``tarnwick_adapters.starlette``: a request class and the route class that hands it out;
- ``tarnwick_adapters.fastapi``: the same route for FastAPI's routers, and ``init_app``.

Each decodes the header as its framework does, keeps the type that the framework documents for its
cookies, and sends a ``tarnwick.Cookie`` with ``set_cookie(response, cookie)``.

By default each reads the cookies by its framework's own rules, natively
(``tarnwick_adapters._native``): the same names, values, order and repeats as the framework's
parser, for a header of any length. Its ``rules`` setting (see ``Rules``) switches to
``tarnwick.parse``'s rules instead.

A header past ``LIMIT`` characters gives what the ``oversize`` setting says (see ``Oversize``);
none drops a cookie unless told to.
"""

from collections.abc import Callable
from typing import Any, ClassVar, Literal, TypeVar, cast, get_args

import tarnwick

__all__ = ["LIMIT", "CookieChoices", "Oversize", "OversizeChoice", "Rules", "checked",
           "checked_rules", "cookies", "read", "same_rules"]

#: The characters of one header that ``tarnwick.parse`` reads.
LIMIT = 4096

#: What to do with a header longer than ``LIMIT``:
#:
#: - ``"fallback"`` (the default): parse it by the framework's own rules, which read it all;
#: - ``"reject"``: answer 431 Request Header Fields Too Large;
#: - ``"empty"``: read no cookies at all, as a request without a session.
Oversize = Literal["fallback", "reject", "empty"]

#: Whose rules read the header:
#:
#: - ``"framework"`` (the default): the framework's own, natively: exactly what its parser gives;
#: - ``"tarnwick"``: ``tarnwick.parse``'s. Values change (``%XX`` is decoded, a comma separates
#:   cookies, a malformed escape drops the value), and four of its differences weaken a site that
#:   relies on its framework's reading: a quoted name (``"__Host-sid"=evil``) stands in for a
#:   ``__Host-`` or ``__Secure-`` cookie, which any subdomain can then set; one unbalanced quote
#:   (``tracker="x; sessionid=...``) hides every later cookie and hands their text to the earlier
#:   one; a malformed escape (``50%``, ``%zz``) drops a value the framework keeps; and a repeated
#:   name keeps one value, not Werkzeug's every value.
Rules = Literal["framework", "tarnwick"]

_CHOICES: tuple[str, ...] = get_args(Oversize)
_RULES: tuple[str, ...] = get_args(Rules)

T = TypeVar("T")


def checked(oversize: str) -> Oversize:
    """`oversize` itself, once it is one of the choices: a typo fails at start-up, not on the
    first long header."""
    if oversize in _CHOICES:
        return cast(Oversize, oversize)
    raise ValueError(f"oversize must be one of {', '.join(map(repr, _CHOICES))}, not {oversize!r}")


def same_rules(framework: str, native: Callable[[str], object], own: Callable[[str], object],
               since: str) -> None:
    """ImportError unless `native` reads a header that tells the rule sets apart as the
    installed framework's `own` parser does: the native rules are those of `framework` `since`
    that version."""
    probe = ' a = "b\\"c" ; d e=f; g=h i;"j"=k; l=\x1cm\x1c; =n; o; p="\\012\\q"'
    if native(probe) != own(probe):
        from importlib.metadata import version
        raise ImportError(
            f"tarnwick_adapters reads cookies as {framework} {since} and later do, and the "
            f"installed {framework} {version(framework)} reads them otherwise: install "
            f"{framework.lower()}>={since}")


def checked_rules(rules: str) -> Rules:
    """`rules` itself, once it is one of the choices."""
    if rules in _RULES:
        return cast(Rules, rules)
    raise ValueError(f"rules must be one of {', '.join(map(repr, _RULES))}, not {rules!r}")


def read(text: str, oversize: Oversize, fallback: Callable[[str], T],
         reject: Callable[[], None]) -> dict[str, str] | T:
    """The cookies of one header's decoded text, by tarnwick up to ``LIMIT`` characters and by
    the `oversize` choice past it; `reject` raises the framework's 431, or returns when the
    framework answers it later, and no cookies are read."""
    if len(text) <= LIMIT:
        return tarnwick.parse(text)
    if oversize == "fallback":
        return fallback(text)
    if oversize == "reject":
        reject()
    return {}


def cookies(text: str, rules: Rules, oversize: Oversize, own: Callable[[str], T],
            reject: Callable[[], None]) -> dict[str, str] | T:
    """The cookies of one header's decoded text: by the framework's rules (`own`, which reads any
    length) or tarnwick's, and by the `oversize` choice past ``LIMIT``."""
    if rules == "tarnwick":
        return read(text, oversize, own, reject)
    if len(text) > LIMIT and oversize != "fallback":
        if oversize == "reject":
            reject()
        return {}
    return own(text)


class CookieChoices:
    """A request class's ``cookie_rules`` (see ``Rules``) and its ``cookie_oversize`` past
    ``LIMIT`` (see ``Oversize``), checked when a subclass is made."""

    cookie_rules: ClassVar[Rules] = "framework"
    cookie_oversize: ClassVar[Oversize] = "fallback"

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        checked_rules(cls.cookie_rules)
        checked(cls.cookie_oversize)


#: The earlier name of ``CookieChoices``.
OversizeChoice = CookieChoices
