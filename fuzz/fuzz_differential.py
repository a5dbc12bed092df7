"""parse() and unquote() against the plain-Python statement of the same
rules that the tests use, tests/rules.py: any difference is a failure."""

import atheris

with atheris.instrument_imports():
    import common
    import rules
import tarnwick


def test_one(data):
    if not data:
        return
    s = common.text(data[1:])
    if data[0] & 1:
        got, want = tarnwick.unquote(s), rules.unquote(s)
    else:
        got, want = tarnwick.parse(s), rules.parse(s)
        # Same pairs in the same order.
        got, want = list(got.items()), list(want.items())
    assert got == want, f"input {s!r}: native {got!r}, rules {want!r}"


if __name__ == "__main__":
    common.run(test_one)
