"""Flask's request with its ``cookies`` read natively.

    app = Flask(__name__)
    tarnwick_adapters.flask.init_app(app)                     # Flask's own rules
    tarnwick_adapters.flask.init_app(app, oversize="reject")  # 431 past 4096 characters

``init_app`` mixes the adapter into the app's request class, so a request subclass of the app's
own keeps its methods; the adapter's ``request.cookies`` is what Flask itself gives, an
``ImmutableMultiDict`` of every pair in order. ``rules="tarnwick"`` reads by ``tarnwick.parse``'s
rules instead, with the consequences that ``tarnwick_adapters.Rules`` names.
"""

from typing import ClassVar

import flask
from werkzeug.exceptions import RequestHeaderFieldsTooLarge

from . import Oversize, Rules, checked, checked_rules
from .werkzeug import TarnwickCookies, set_cookie

__all__ = ["FlaskCookies", "Request", "init_app", "set_cookie"]


class FlaskCookies(TarnwickCookies):
    """``TarnwickCookies`` for Flask. Flask opens the session, which reads the cookies, before
    its error handling starts; so where ``init_app`` has set ``cookie_deferred``, a header past
    the limit under ``"reject"`` reads as no cookies and the app's first ``before_request``
    function answers 431."""

    cookie_deferred: ClassVar[bool] = False
    cookies_too_large: bool = False

    def _too_large(self) -> None:
        if not self.cookie_deferred:
            super()._too_large()
        self.cookies_too_large = True


class Request(FlaskCookies, flask.Request):
    """``flask.Request`` with its cookies read natively."""


def _answer_431() -> None:
    request = flask.request
    if getattr(request, "cookie_oversize", None) == "reject":
        request.cookies  # read now when no session has read them
        if getattr(request, "cookies_too_large", False):
            raise RequestHeaderFieldsTooLarge()


def init_app(app: flask.Flask, *, rules: Rules | None = None,
             oversize: Oversize | None = None) -> type[FlaskCookies]:
    """Installs the adapter in `app`: its request class becomes a subclass of the one it has with
    ``FlaskCookies`` mixed in (``rules`` and ``oversize`` set on it, when given), and a 431 for
    ``oversize="reject"`` is answered through Flask's error handling, sessions on or off.
    Returns the new request class."""
    base = app.request_class
    attrs: dict[str, object] = {"cookie_deferred": True, "__module__": base.__module__,
                                "__qualname__": base.__qualname__}
    if rules is not None:
        attrs["cookie_rules"] = checked_rules(rules)
    if oversize is not None:
        attrs["cookie_oversize"] = checked(oversize)
    bases = (base,) if issubclass(base, FlaskCookies) else (FlaskCookies, base)
    request_class = type(base.__name__, bases, attrs)
    app.request_class = request_class
    first = app.before_request_funcs.setdefault(None, [])
    if _answer_431 not in first:
        first.insert(0, _answer_431)
    return request_class
