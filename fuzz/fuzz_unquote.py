"""unquote() on any text: never raises, gives a str or None, copies text
without escapes unchanged, and keeps the caller's handled exception."""

import atheris

with atheris.instrument_imports():
    import common
import tarnwick


def test_one(data):
    value = common.text(data)
    result = common.call_handled(tarnwick.unquote, value)
    assert result is None or type(result) is str
    if "%" not in value and "\\" not in value:
        assert result == value


if __name__ == "__main__":
    common.run(test_one)
