import os
from types import SimpleNamespace

import pytest
from hypothesis import given, settings, strategies as st

import rules
from tarnwick import parse, unquote

B = "\\"

EXAMPLES = [
    ("", {}),
    ("a=1", {"a": "1"}),
    ("a=1; b=2", {"a": "1", "b": "2"}),
    ("a=1,b=2", {"a": "1", "b": "2"}),
    ("  a  =  1  ;  b = 2 ", {"a": "1", "b": "2"}),
    ("a=x y", {"a": "x y"}),
    ('a="x;y"; b=2', {"a": "x;y", "b": "2"}),
    ('a=" x "', {"a": " x "}),
    ('a="xyz"abc', {"a": 'xyz"abc'}),
    ('a=b"c;d"e', {"a": 'b"c;d"e'}),
    ('"a b"=1', {"a b": "1"}),
    ('x=1; "y"=2', {"x": "1", "y": "2"}),
    ("a=b=c", {"a": "b=c"}),
    ('"a=b"=c', {"a=b": "c"}),
    ("a b=1", {"a b": "1"}),
    ('a="x,y"', {"a": "x,y"}),
    ("a=1; b=2; a=3", {"a": "3", "b": "2"}),
    ("a; b=2", {"b": "2"}),
    ("a=1; b", {"a": "1"}),
    (";;a=1;;", {"a": "1"}),
    ("a=", {"a": ""}),
    ("a= ", {"a": ""}),
    ('a=""', {"a": ""}),
    ('a="', {"a": ""}),
    ('a="b;c', {"a": "b;c"}),
    ('a="b; c=d', {"a": "b; c=d"}),
    ("a=1 b=2", {"a": "1 b=2"}),
    ("=x", {"": "x"}),
    ("a=1\tb", {"a": "1\tb"}),
    ("a=\xe9; b=\u03a9", {"a": "\xe9", "b": "\u03a9"}),
    ("a=%41", {"a": "A"}),
    ("a%=1", {"a%": "1"}),
    ("a=%E9", {}),
    ("a=%C3%A9", {"a": "\xe9"}),          # percent-encoded UTF-8 arrives decoded
    ("a=%E2%82%AC; b=%C3", {"a": "\u20ac"}),
    ("a=%zz; b=2", {"b": "2"}),
    ("a=1; a=%zz", {"a": "1"}),
    (f'a="x{B}"y"', {"a": 'x"y'}),
    (f'a={B}"x{B}"', {"a": '"x'}),
    (f"a=b{B}", {"a": "b"}),
    (f"a={B};b", {"a": ""}),
    (f"a{B}=b=c", {"a": "b=c"}),
    (f"n{B}{B}=1", {f"n{B}{B}": "1"}),
    (f'{B}"a=1', {"a": "1"}),
    (f'"{B}"a"=1', {"a": "1"}),
    (f'a=1; {B}"b=2', {"a": "1", f'{B}"b': "2"}),
]


def canonical(d):
    """A dict of str to str whose strings are stored in their narrowest form."""
    assert type(d) is dict
    for k, v in d.items():
        assert type(k) is str and type(v) is str
        assert rules.narrowest(k) and rules.narrowest(v)


@pytest.mark.parametrize("header, expected", EXAMPLES)
def test_examples(header, expected):
    result = parse(header)
    canonical(result)
    assert list(result.items()) == list(expected.items())
    assert rules.parse(header) == result


# Characters that no example holds, one of each storage width.
@pytest.mark.parametrize("wide", ["\xfe", "\u4e00", "\U0001f600", "\udc80"])
@pytest.mark.parametrize("header, expected", EXAMPLES)
def test_width_does_not_matter(header, expected, wide):
    """A wide character in one more pair changes nothing in the others."""
    narrow = parse(header + ";w=x")
    result = parse(header + ";w=" + wide)
    canonical(result)
    assert {k.replace(wide, "x"): v.replace(wide, "x")
            for k, v in result.items()} == narrow


v = "v"
LIMIT = [
    ("a=" + v * 4093, {"a": v * 4093}),
    ("a=" + v * 4094, {"a": v * 4094}),          # exactly 4096 characters
    ("a=" + v * 4095, {}),                       # 4097: the pair is cut off
    ("a=" + "\u03a9" * 4094, {"a": "\u03a9" * 4094}),
    ("a=" + "\U0001f600" * 4095, {}),
    ("a=" + v * 4093 + ";b=2", {"a": v * 4093}),  # terminator at 4095
    ("a=" + v * 4094 + ";b=2", {}),              # terminator at 4096
    ("a=" + " " * 5000, {"a": ""}),
    ("a=" + " " * 5000 + "x", {}),
    ("a=" + " " * 5000 + '"', {"a": ""}),
    ("a=1;" + " " * 5000 + "b=2", {"a": "1"}),
    ("a=1;" + " " * 5000, {"a": "1"}),
    ("a=1; b=2;" + "x" * 10**6, {"a": "1", "b": "2"}),
    ("a=" + " " * 4 * 10**6 + "x", {}),
    ("a=1;" + " " * 4 * 10**6 + '"', {"a": "1"}),
]


@pytest.mark.parametrize("header, expected", LIMIT,
                         ids=lambda x: str(len(x)) if isinstance(x, str) else None)
def test_scan_limit(header, expected):
    assert parse(header) == expected


# The scan reads 64 characters at a time: every character it acts on, and a
# value's first escape, at each offset around a chunk's edges, and the scan
# limit inside the last chunk.
def edge_headers():
    for at in [*range(56, 72), *range(120, 136), 4032, 4090, 4094, 4095]:
        for piece in ["%41", "%C3%A9", "\\101", '\\"', ";b=2", "=", '"', " ;", ",c=%42"]:
            yield "a=" + "v" * (at - 2) + piece + "w" * 3
            yield "n" * at + "=" + piece + "x"
            yield "k=" + "%41" * (at // 3) + piece
            yield '"q' + "y" * (at - 2) + piece + '"=1; z=2'


@pytest.mark.parametrize("header", list(edge_headers()))
def test_chunk_edges(header):
    result = parse(header)
    canonical(result)
    assert list(result.items()) == list(rules.parse(header).items())


@pytest.mark.parametrize("wide", ["\xe9", "\u20ac", "\U0001f600"])
def test_chunk_edges_wide(wide):
    for header in edge_headers():
        header = wide + header
        result = parse(header)
        canonical(result)
        assert list(result.items()) == list(rules.parse(header).items())


# A value is decoded into a string sized from its percent signs: values
# whose percent signs are no escapes must be refused before they outgrow it.
@pytest.mark.parametrize("value", [
    "%41%41%%%", "abc%%%", "x" * 40 + "%" * 30, "%C3%A9%%%%", "\\101%%%%", "%41" * 20 + "%%",
    "%%41", "%" * 100, "\\" * 30 + "%" * 25, "%E2%82%AC" * 5 + "%%%%%%%%%",
])
def test_percent_signs_that_are_no_escapes(value):
    header = f"a={value}; b={value}x"
    assert list(parse(header).items()) == list(rules.parse(header).items())


# Texts of 2**32 characters and more, where a length or position held in 32
# bits would wrap. They need about 13 GB of memory and a minute, so they run
# only when asked:  TARNWICK_HUGE=1 python -m pytest -q tests/test_parse.py -k huge
HUGE = 2**32
huge = pytest.mark.skipif(not os.environ.get("TARNWICK_HUGE"),
                          reason="needs about 13 GB: set TARNWICK_HUGE=1 to run")


@huge
@pytest.mark.parametrize("head, spaces, tail, expected", [
    ("a=12345", HUGE, "", {}),          # trailing spaces run past the limit
    ("a=", HUGE, "", {"a": ""}),        # the skipping reaches the end
    ("a=", HUGE, "x", {}),              # the skipping ends past the limit
    ("a=1;", HUGE, "b=2", {"a": "1"}),
    ("a%=", HUGE - 2, "", {"a%": ""}),  # the empty value's start is the length
])
def test_huge_headers(head, spaces, tail, expected):
    # Only small values in the assertions: a failure report shows them.
    result = parse(head + " " * spaces + tail)
    assert result == expected


@huge
def test_huge_unquote():
    result = unquote("%41" + "x" * HUGE)
    length, start, xs = len(result), result[:2], result.count("x")
    del result
    assert (length, start, xs) == (HUGE + 1, "Ax", HUGE)
    assert unquote("x" * HUGE + "%C3") is None


# Names are kept for later calls by their text. Names that share a slot
# (the same length and the same characters at both ends), names up to 16
# characters one character apart, names around the longest kept one, and
# more names than there are slots must each still come back as themselves,
# call after call.
@pytest.mark.parametrize("names", [
    ["abcdefghXijklmnop", "abcdefghYijklmnop", "abcdefghXijklmnop"],
    ["a" * n for n in range(1, 17)]
    + ["a" * i + "b" + "a" * (n - i - 1) for n in range(1, 17) for i in range(n)],
    ["ab", "a", "abc", "abcd", "abcde", "abcdefgh", "x" * 64, "x" * 65, "x" * 63],
    [f"n{i}" for i in range(300)],
], ids=["same-ends", "one-apart", "lengths", "many"])
def test_names_recur(names):
    header = "; ".join(f"{k}={i}" for i, k in enumerate(names))
    expected = {k: str(i) for i, k in enumerate(names)}
    for _ in range(3):
        assert list(parse(header).items()) == list(expected.items())
    for k in names:
        assert parse(f"{k}=1") == {k: "1"}


# A jar of the size browsers send: every name is made once, then the same
# key objects come back on each later call.
JAR = ([f"_ga_{i:010X}" for i in range(12)] + [f"_hjSession_{1000000 + 7 * i}" for i in range(12)]
       + [f"intercom-session-{i:08x}" for i in range(12)] + [f"_pk_id.{i}.a1b2" for i in range(12)]
       + ["sessionid", "csrftoken", "_ga", "_gid", "_fbp", "AWSALB", "AWSALBCORS", "locale",
          "currency", "SERVERID", "XSRF-TOKEN", "BIGipServer~web~pool_https"])


def test_names_are_kept_across_calls():
    header = "; ".join(f"{k}=v{i}" for i, k in enumerate(JAR))
    first, second = parse(header), parse(header)
    assert len(first) == 60
    assert all(a is b for a, b in zip(first, second))


def test_keyword_and_fresh_results():
    first = parse("a=1")
    assert parse(input="a=1") == first
    second = parse("a=1")
    assert second is not first
    second["b"] = "2"
    assert first == {"a": "1"}


class Header(str):
    pass


@pytest.mark.parametrize("value, name", [(b"a=1", "bytes"), (5, "int"),
                                         (Header("a=1"), "Header")])
def test_type_check(value, name, entries):
    with pytest.raises(TypeError) as excinfo:
        parse(value)
    assert str(excinfo.value) == (
        f"Argument 'input' has incorrect type (expected str, got {name})")
    assert entries(excinfo) == []


def test_none(entries):
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$") as excinfo:
        parse(None)
    assert entries(excinfo) == ["tarnwick.parse", "tarnwick.cparse"]


ANY_CHAR = st.characters(exclude_categories=())
HEADER_CHAR = st.one_of(
    st.sampled_from(list(' ;,="%' + B) + list("ab1") + ["%41", "%C3%A9", "%zz"]),
    ANY_CHAR)


@settings(max_examples=2000)
@given(st.lists(HEADER_CHAR, max_size=40).map("".join))
def test_agrees_with_rules(header):
    result = parse(header)
    canonical(result)
    assert list(result.items()) == list(rules.parse(header).items())


@given(st.text(ANY_CHAR))
def test_never_raises(header):
    canonical(parse(header))


PLAIN = st.text(st.characters(exclude_categories=("Cs", "Zs", "Cc"),
                              exclude_characters=' ;,="%' + B),
                min_size=1, max_size=30)


@given(st.lists(st.tuples(PLAIN, PLAIN), max_size=60))
def test_simple_pairs_round_trip(pairs):
    header = "; ".join(f"{k}={v}" for k, v in pairs)
    assert len(header) < 4096
    expected = {}
    for k, v in pairs:
        expected[k] = v
    result = parse(header)
    assert list(result.items()) == list(expected.items())


@pytest.mark.parametrize("fn, text, chain", [
    (parse, "a=%41%42; b=%C3%A9x; a=\\0o7",
     ["tarnwick.parse", "tarnwick.cparse", "tarnwick.extract", "tarnwick.unquote"]),
    (unquote, "x%41%E2%82%AC\\0o7", ["tarnwick.unquote", "tarnwick.unquote"]),
])
def test_failed_allocations(fn, text, chain, entries):
    """Each allocation in turn fails: the call either succeeds or raises
    MemoryError through the routines on the way, outermost first."""
    _testcapi = pytest.importorskip("_testcapi")
    expected = fn(text)
    seen = []
    for k in range(60):
        _testcapi.set_nomemory(k, k + 1)
        try:
            result = fn(text)
        except MemoryError as e:
            result = e
        finally:
            _testcapi.remove_mem_hooks()
        if isinstance(result, MemoryError):
            names = entries(SimpleNamespace(tb=result.__traceback__))
            assert names == chain[:len(names)]
            seen.append(names)
        else:
            assert result == expected
    assert chain in seen

