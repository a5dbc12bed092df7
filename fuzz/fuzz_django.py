"""tarnwick_adapters._native.django_cookies against Django's own
parse_cookie and Starlette's cookie_parser, which copies it: the same items
in the same order."""

import atheris

with atheris.instrument_imports():
    import common
from django.http import parse_cookie
from starlette.requests import cookie_parser

from tarnwick_adapters._native import django_cookies


def test_one(data):
    s = common.text(data)
    got = list(django_cookies(s).items())
    for name, parser in (("Django", parse_cookie), ("Starlette", cookie_parser)):
        want = list(parser(s).items())
        assert got == want, f"input {s!r}: native {got!r}, {name} {want!r}"


if __name__ == "__main__":
    common.run(test_one)
