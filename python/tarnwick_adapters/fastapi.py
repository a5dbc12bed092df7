"""FastAPI's routes with ``request.cookies``, and so ``Cookie()`` parameters, from tarnwick.

    app = FastAPI()
    app.router.route_class = tarnwick_adapters.fastapi.Route     # before the routes are added
    router = APIRouter(route_class=tarnwick_adapters.fastapi.Route)

FastAPI's responses are Starlette's: ``tarnwick_adapters.starlette.set_cookie`` sends a cookie.
"""

from collections.abc import Callable, Coroutine
from typing import Any, ClassVar

import fastapi.routing
from starlette.requests import Request as StarletteRequest
from starlette.responses import Response

from .starlette import Request, set_cookie

__all__ = ["Request", "Route", "set_cookie"]


class Route(fastapi.routing.APIRoute):
    """``fastapi.routing.APIRoute`` whose handlers get a ``request_class`` request."""

    request_class: ClassVar[type[Request]] = Request

    def get_route_handler(self) -> Callable[[StarletteRequest], Coroutine[Any, Any, Response]]:
        handler = super().get_route_handler()
        request_class = self.request_class

        async def handle(request: StarletteRequest) -> Response:
            return await handler(request_class(request.scope, request.receive))
        return handle
