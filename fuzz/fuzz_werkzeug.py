"""tarnwick_adapters._native.werkzeug_cookies against Werkzeug's own
parse_cookie: the same pairs in the same order, or the same exception (a
lone surrogate in a quoted value fails to encode)."""

import atheris

with atheris.instrument_imports():
    import common
from werkzeug.sansio.http import parse_cookie

from tarnwick_adapters._native import werkzeug_cookies


def test_one(data):
    s = common.text(data)
    # cls=list keeps the pairs as the parser found them, before any multi-dict groups them.
    want = common.outcome(lambda: parse_cookie(s, cls=list))
    got = common.outcome(lambda: werkzeug_cookies(s))
    assert got == want, f"input {s!r}: native {got!r}, Werkzeug {want!r}"


if __name__ == "__main__":
    common.run(test_one)
