"""Shared pieces of the fuzz targets: bytes <-> text of every storage width,
the pool of odd objects the typed fields are fed, and the atheris start-up."""

import datetime
import os
import sys

import atheris

HERE = os.path.dirname(os.path.abspath(__file__))
# The statements that the tests share (rules.py, layout.py) are imported
# from the tests' own directory.
TESTS = os.path.join(os.path.dirname(HERE), "tests")
sys.path.insert(0, TESTS)


def text(data):
    """Fuzzer bytes to text. Bytes below 0xFE are code points as they are,
    so a seed header is its own Latin-1 bytes; 0xFE hi lo is any BMP code
    point (lone surrogates included); 0xFF a b c is any code point."""
    out = []
    i, n = 0, len(data)
    while i < n:
        b = data[i]
        if b == 0xFE and i + 2 < n:
            out.append(chr(data[i + 1] << 8 | data[i + 2]))
            i += 3
        elif b == 0xFF and i + 3 < n:
            out.append(chr((data[i + 1] << 16 | data[i + 2] << 8 | data[i + 3]) % 0x110000))
            i += 4
        else:
            out.append(chr(b))
            i += 1
    return "".join(out)


def encode(s):
    """The inverse of text(), for writing seeds."""
    out = bytearray()
    for ch in s:
        cp = ord(ch)
        if cp < 0xFE:
            out.append(cp)
        elif cp <= 0xFFFF:
            out += bytes((0xFE, cp >> 8, cp & 0xFF))
        else:
            out += bytes((0xFF, cp >> 16, (cp >> 8) & 0xFF, cp & 0xFF))
    return bytes(out)


class Text(str):
    pass


class Stamp(datetime.datetime):
    pass


class IntLike:
    def __init__(self, v):
        self.v = v

    def __int__(self):
        return self.v


class BadInt:
    def __int__(self):
        raise RuntimeError("no int here")


class IndexOnly:
    def __index__(self):
        return 1


class Zone(datetime.tzinfo):
    """A zone whose utcoffset() raises."""

    def utcoffset(self, dt):
        raise LookupError("no offset")


def odd_objects():
    """Objects that are refused by, or stress, some assignment rule."""
    return [
        None, "", "x", "é", "Ω\U0001F36A", Text("t"), b"x", 0, 1, -1, 7, 2**31, 2**32 - 1, 2**32,
        2**64 - 1, 2**64, -2**70, True, False, 3.9, -0.5, -1.5, float("nan"), float("inf"),
        datetime.datetime(2024, 3, 5, 7, 8, 9), Stamp(2001, 2, 3),
        datetime.datetime(2024, 3, 5, 1, 2, 3, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
        datetime.date(2024, 1, 1), [], {}, (), [("k", 1)], "ab", IntLike(5), IntLike(-3),
        IntLike("s"), IntLike(True), BadInt(), IndexOnly(), object(),
    ]


def fuzz_text(fdp, limit=64):
    """A short text of any width from a FuzzedDataProvider."""
    return text(fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, limit)))


def run(test_one):
    atheris.Setup(sys.argv, test_one)
    atheris.Fuzz()


def outcome(fn):
    """("ok", result) or (exception type, message), for comparing failures."""
    try:
        return "ok", fn()
    except Exception as e:  # noqa: BLE001 - the kind of failure is compared
        return type(e), str(e)


def call_handled(fn, arg):
    """fn(arg) inside an except block; the handled exception must survive."""
    try:
        raise KeyError("handled")
    except KeyError as handled:
        result = fn(arg)
        assert sys.exception() is handled, sys.exception()
    return result
