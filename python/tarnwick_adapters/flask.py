"""Flask's request with its ``cookies`` from tarnwick.

    app = Flask(__name__)
    app.request_class = tarnwick_adapters.flask.Request

``request.cookies`` stays an ``ImmutableMultiDict``, of one value per name: the last one given. A
subclass sets ``cookie_oversize`` for headers past 4096 characters (see
``tarnwick_adapters.Oversize``); ``"reject"`` answers 431.
"""

import flask

from .werkzeug import TarnwickCookies, set_cookie

__all__ = ["Request", "set_cookie"]


class Request(TarnwickCookies, flask.Request):
    """``flask.Request`` with its cookies from tarnwick."""
