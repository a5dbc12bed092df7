"""The cookie rules of Werkzeug and Django (Starlette's are Django's)."""

def werkzeug_cookies(text: str, /) -> list[tuple[str, str]]:
    """The (name, value) pairs that werkzeug.sansio.http.parse_cookie gives."""

def werkzeug_mapping(text: str, /) -> dict[str, str | list[str]]:
    """The same pairs as a dict of each name's value, or the list of its values when it repeats:
    what werkzeug.datastructures.MultiDict takes for them."""

def django_cookies(text: str, /) -> dict[str, str]:
    """The dict that django.http.parse_cookie (and Starlette's cookie_parser) gives."""
