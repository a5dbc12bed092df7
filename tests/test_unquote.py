import sys

import pytest
from hypothesis import given, settings, strategies as st

import rules
from tarnwick import parse, unquote


def same_str(got, want):
    """Equal text, stored in its narrowest form."""
    assert got == want
    if want is not None:
        assert type(got) is str
        assert rules.narrowest(got)


EXAMPLES = [
    ("", ""),
    ("abc", "abc"),
    ("a%41b", "aAb"),
    ("%7e%7E", "~~"),
    ("%00", "\x00"),
    ("%7f", "\x7f"),
    ("%zz", None),
    ("a%4", None),
    ("%", None),
    ("%%41", None),
    ("a%  b", "ab"),
    ("a%\t\rb", "ab"),
    ("%\x1c\x1c", None),     # not whitespace to fromhex
    ("% 4", None),
    ("%4 ", None),
    ("%0 ", None),           # a zero digit and whitespace are no pair either
    ("% 0", None),
    ("%4\u0661", None),      # non-ASCII digit
    ("%41%zz", None),
    ('a\\"b', 'a"b'),
    ("a\\\\b", "a\\b"),
    ('"abc"', '"abc"'),
    ("\\012", "\n"),
    ("\\101x", "Ax"),
    ("\\377", "\xff"),
    ("\\1", "\x01"),
    ("\\12", "\n"),
    ("\\18", None),
    ("\\0a", None),
    ("\\0%41", None),
    ("\\1_2", "\n"),
    ("\\0o7", "\x07"),
    ("\\0O7", "\x07"),
    ("\\3 ", "\x03"),
    ("\\3\u0667\u0667", "\xff"),   # non-ASCII digits, wide input
    ("x\u20ac\\3\u0667", "x\u20ac\x1f"),
    ("\\3\u0667", "\x1f"),         # the only wide character is consumed
    ("\\4", "\\4"),
    ("\\x", "\\x"),
    ("\\%41", "\\A"),
    ("ab\\", "ab\\"),
    ("\\\\012", "\\012"),
    # A backslash before anything else stays as it is.
    ("a\\x", "a\\x"),
    ("\\8b", "\\8b"),
    ("%5C012", "\\012"),
    # Runs of escapes are one UTF-8 sequence.
    ("%C3%A9", "\xe9"),
    ("%c3%a9t%C3%A9", "\xe9t\xe9"),
    ("%C3%  %A9", "\xe9"),          # a whitespace escape does not end the run
    ("%E2%82%AC", "\u20ac"),
    # Escapes are read two at a time: both alignments, and a pair of a
    # lead byte beyond Latin-1 (the output widens).
    ("%41%C3%A9%42", "A\xe9B"),
    ("%C3%A9%41%C3%A9", "\xe9A\xe9"),
    ("%C3%A9%C3", None),
    ("x%C4%80", "x\u0100"),
    ("%F0%9F%98%80", "\U0001f600"),
    ("%e9", None),
    ("%C3x", None),
    ("%C3%41", None),
    ("%E2%82", None),
    ("%C0%80", None),               # overlong
    ("%E0%80%80", None),
    ("%F0%80%80%80", None),
    ("%ED%A0%80", None),            # surrogate
    ("%F4%90%80%80", None),         # above U+10FFFF
    ("%F5%80%80%80", None),
    ("%FF", None),                  # no lead byte at all
    ("%80", None),
    # Output wider, then narrower, than the input.
    ("a%C3%A9b%E2%82%AC%F0%9F%98%80", "a\xe9b\u20ac\U0001f600"),
    ("\u20ac%C3%A9\\101", "\u20ac\xe9A"),
    ("\U0001f600%41\\\\", "\U0001f600A\\"),
    ("\ud800%41\x00", "\ud800A\x00"),
]


@pytest.mark.parametrize("text, expected", EXAMPLES)
def test_examples(text, expected):
    same_str(unquote(text), expected)
    assert rules.unquote(text) == expected


def test_large_values():
    same_str(unquote("%41" * 10**6), "A" * 10**6)
    same_str(unquote("x" * 10**6 + "%C3%A9"), "x" * 10**6 + "\xe9")
    same_str(unquote("%C3%A9" * 10**5 + "\u20ac"), "\xe9" * 10**5 + "\u20ac")
    assert unquote("%C3%A9" * 10**5 + "%C3") is None


class Text(str):
    pass


@pytest.mark.parametrize("value, name", [(b"a", "bytes"), (5, "int"),
                                         (Text("a"), "Text")])
def test_type_check(value, name, entries):
    with pytest.raises(TypeError) as excinfo:
        unquote(value)
    assert str(excinfo.value) == (
        f"Argument 'input' has incorrect type (expected str, got {name})")
    assert entries(excinfo) == []


def test_none(entries):
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$") as excinfo:
        unquote(None)
    assert entries(excinfo) == ["tarnwick.unquote", "tarnwick.unquote"]


@pytest.mark.parametrize("text", ["\\0a", "\\0o7", "%zz", "\\3\u0667"])
def test_handled_exception_survives(text):
    try:
        raise KeyError("outer")
    except KeyError as outer:
        unquote(text)
        assert sys.exception() is outer


# Characters that meet every branch, in all three storage widths.
SPECIAL = st.sampled_from(
    list('%\\"') + list("0123789aFfo_ \t\x0b\x1c") +
    ["\u0667", "\uff13", "\xe9", "\u20ac", "\U0001f600", "\ud800", "\x00"])
PIECE = st.one_of(
    SPECIAL,
    st.characters(exclude_categories=()),
    # Escaped bytes: mostly not UTF-8.
    st.binary(min_size=1, max_size=4).map(lambda b: "".join(f"%{x:02X}" for x in b)),
    # Escaped UTF-8 of any text, lone surrogates included.
    st.text(min_size=1, max_size=3).map(
        lambda t: "".join(f"%{x:02x}" for x in t.encode("utf-8", "surrogatepass"))),
    st.sampled_from(["%  ", "%\t\r", "\\0o7", "\\1_2", "\\3 ", "\\377", '\\"', "\\\\"]),
)


@settings(max_examples=3000)
@given(st.lists(PIECE, max_size=12).map("".join))
def test_agrees_with_rules(text):
    same_str(unquote(text), rules.unquote(text))


# A value that opens with a long run of escapes has them decoded 16 at a
# time where the CPU can, one with a shorter run 16 bytes at a time; each
# breaker that the blocks leave to one escape at a time, at each place in
# the first blocks and near the value's end.
BREAKS = ["x", "%  ", "%zz", "%4", "%%41", "\\101", "%E2%82%AC", "%C4%80", "%C3%41",
          "%80", "%C3"]
RUNS = [
    run[:3 * k] + brk + run[3 * k:]
    for run in ["%41%7a" * 40, "%C3%A9" * 40, "%C2%80%20" * 27]
    for k in [*range(8, 42), *range(60, 81)]
    for brk in BREAKS
]

# Long ASCII text dense with escapes is decoded 16 bytes at a time where the
# CPU can, an escape at a block's end taking its digits from the next: each
# breaker that leaves the rest to the scalar path, at each place of a block
# in the middle and near the end; and the text shifted across the blocks.
MIXED = "%7B%22id%22%3A%20%22a4c1%22%2C%20%22n%22%3A%209%7D%2C" * 8
MIXED_BREAKS = ["%  ", "%\t\r", "%zz", "%4", "%8", "%", "\\101", '\\"', "\\",
                "%C3%A9", "%E2%82%AC", "%80", "\xe9"]
MIXED_RUNS = [
    MIXED[:k] + brk + MIXED[k:]
    for k in [*range(40, 72), *range(len(MIXED) - 40, len(MIXED) + 1)]
    for brk in MIXED_BREAKS
] + [MIXED[:40] + "x" * j + MIXED[40:] + "y" * j for j in range(17)]


@pytest.mark.parametrize("text", RUNS + MIXED_RUNS)
def test_runs_of_escapes_agree_with_rules(text):
    same_str(unquote(text), rules.unquote(text))
    header = "a=" + text + "; b=1"
    assert parse(header) == rules.parse(header)


# In a header, plain text after an escape is copied 16 characters at a time
# where the header holds them: plain runs of each length around the block,
# with the breakers that leave the rest to the general path, each value at
# several distances from the header's end.
SPARSE = [
    "x" * j + "%3A" + "y" * k + brk
    for j in [0, 1, 5]
    for k in range(36)
    for brk in ["", "%2C", "z%2Cz", "%2", "%C3%A9", "\\054", "%3A%3Az", "%20\t"]
]
SPARSE_TAILS = ["", ";", "; b=1", "; b=" + "z" * 15, "; b=" + "z" * 40]


@pytest.mark.parametrize("text", SPARSE)
def test_sparse_escapes_in_a_header_agree_with_rules(text):
    for tail in SPARSE_TAILS:
        header = "a=" + text + tail
        got, want = parse(header), rules.parse(header)
        assert got == want
        for value in got.values():
            same_str(value, value)
