"""parse() on any text: never raises, always a dict of str to str, and the
exception being handled by the caller survives the call."""

import atheris

with atheris.instrument_imports():
    import common
import tarnwick


def test_one(data):
    header = common.text(data)
    result = common.call_handled(tarnwick.parse, header)
    assert type(result) is dict
    for name, value in result.items():
        assert type(name) is str and type(value) is str, (name, value)
    assert tarnwick.parse(header) == result


if __name__ == "__main__":
    common.run(test_one)
