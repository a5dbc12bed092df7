"""FastAPI's routes with ``request.cookies``, and so ``Cookie()`` parameters, read natively.

    app = FastAPI()
    tarnwick_adapters.fastapi.init_app(app)                     # before the routes are added
    router = APIRouter(route_class=tarnwick_adapters.fastapi.Route)

``init_app`` makes the app's own routes adapter routes, and checks every route of the app, its
included routers' and its mounts', when the app first runs (its start-up, or its first request
without one): a FastAPI route that the adapter does not cover, such as one of an ``APIRouter()``
made without ``route_class``, is an error there, not Starlette's parser silently kept. FastAPI's
responses are Starlette's: ``tarnwick_adapters.starlette.set_cookie`` sends a cookie.
"""

from collections.abc import Callable, Coroutine, Iterable, Iterator
from typing import Any, ClassVar

import fastapi
import fastapi.routing
from starlette.requests import Request as StarletteRequest
from starlette.responses import Response
from starlette.types import ASGIApp

from .starlette import Request, convert, set_cookie

__all__ = ["Request", "Route", "init_app", "set_cookie", "uncovered"]


class Route(fastapi.routing.APIRoute):
    """``fastapi.routing.APIRoute`` whose handlers get a ``request_class`` request."""

    request_class: ClassVar[type[Request]] = Request

    def get_route_handler(self) -> Callable[[StarletteRequest], Coroutine[Any, Any, Response]]:
        handler = super().get_route_handler()
        request_class = self.request_class

        async def handle(request: StarletteRequest) -> Response:
            return await handler(convert(request_class, request))
        return handle


def _walk(routes: Iterable[Any]) -> Iterator[Any]:
    for route in routes:
        yield route
        # A mount's or an included router's routes: FastAPI keeps an included router as one
        # route that holds it.
        inner = getattr(getattr(route, "original_router", route), "routes", None)
        if isinstance(inner, list):
            yield from _walk(inner)


def uncovered(app: fastapi.FastAPI) -> list[str]:
    """The paths of `app`'s FastAPI routes whose requests are not the adapter's."""
    return [getattr(route, "path", repr(route)) for route in _walk(app.routes)
            if isinstance(route, fastapi.routing.APIRoute) and not isinstance(route, Route)]


def init_app(app: fastapi.FastAPI, route_class: type[Route] = Route) -> None:
    """Installs the adapter in `app`: routes added from now on are `route_class` routes, and a
    route not covered is an error when the app first runs."""
    app.router.route_class = route_class
    build = app.build_middleware_stack

    # Starlette builds the stack when the app first runs: the check costs no request anything.
    def checked() -> ASGIApp:
        missing = uncovered(app)
        if missing:
            raise RuntimeError(
                f"tarnwick_adapters.fastapi: routes {', '.join(missing)} read Starlette's cookies: "
                "call init_app(app) before adding routes, and make each APIRouter with "
                "route_class=tarnwick_adapters.fastapi.Route")
        return build()
    app.build_middleware_stack = checked  # type: ignore[method-assign]
