# Type information for the tarnwick extension module.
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
MONTHNAMES: list[str | None]
quote: Callable[[str | None], str | None]
__test__: dict[Any, Any]

# A native layout: no class derives from it and from another such base.
@disjoint_base
class Cookie:
    name: str | None
    value: str | None
    path: str | None
    domain: str | None
    samesite: str | None
    secure: bool | None
    httponly: bool | None
    max_age: int
    expires: datetime.datetime | None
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
    ) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, __pyx_state: tuple[Any, ...] | None, /) -> None: ...

def parse(input: str) -> dict[str, str]: ...
def unquote(input: str) -> str | None: ...
def rfc822(d: _DateLike[_S_co]) -> _S_co: ...
def __pyx_unpickle_Cookie(
    __pyx_type: type[_C], __pyx_checksum: SupportsInt, __pyx_state: tuple[Any, ...] | None, /
) -> _C: ...
