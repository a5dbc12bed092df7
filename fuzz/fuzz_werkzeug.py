"""tarnwick_adapters._native.werkzeug_cookies against Werkzeug's own
parse_cookie: the same pairs in the same order, or the same exception (a
lone surrogate in a quoted value fails to encode); and werkzeug_mapping, as
the multi-dict that Werkzeug makes of it, the same multi-dict."""

import atheris

with atheris.instrument_imports():
    import common
from werkzeug.datastructures import MultiDict
from werkzeug.sansio.http import parse_cookie

from tarnwick_adapters._native import werkzeug_cookies, werkzeug_mapping


def test_one(data):
    s = common.text(data)
    # cls=list keeps the pairs as the parser found them, before any multi-dict groups them.
    want = common.outcome(lambda: parse_cookie(s, cls=list))
    got = common.outcome(lambda: werkzeug_cookies(s))
    assert got == want, f"input {s!r}: native {got!r}, Werkzeug {want!r}"
    want = common.outcome(lambda: list(parse_cookie(s).lists()))
    got = common.outcome(lambda: list(MultiDict(werkzeug_mapping(s)).lists()))
    assert got == want, f"input {s!r}: native mapping {got!r}, Werkzeug {want!r}"


if __name__ == "__main__":
    common.run(test_one)
