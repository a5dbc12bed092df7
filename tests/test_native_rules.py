"""tarnwick_adapters._native against the frameworks' own parsers, called directly on any str:
the same pairs in the same order (or the same exception). The fuzz targets werkzeug and django
do the same at length; here a property test keeps every run of the suite honest."""

import pytest
from hypothesis import given, settings, strategies as st

from tarnwick_adapters import _native

# The characters each rule set treats apart, whitespace of every kind, and a few names that
# repeat, so that the name cache is hit, missed and overwritten.
SPECIAL = ' \t=";\\\n\r\x0b\x0c\x1c\x1f\x85\xa0\u2003\u3000,%0137'
PIECES = st.one_of(st.sampled_from(list(SPECIAL)), st.sampled_from(["sid", "a", "__Host-x", "é"]),
                   st.characters())
TEXT = st.lists(PIECES, max_size=40).map("".join)


def outcome(fn, text):
    try:
        return "ok", fn(text)
    except Exception as e:  # noqa: BLE001 - the kind of failure is compared
        return type(e), str(e)


def werkzeug_parse():
    http = pytest.importorskip("werkzeug.sansio.http")
    # cls=list keeps the pairs as found, before a multi-dict groups them.
    return lambda text: http.parse_cookie(text, cls=list)


def assert_werkzeug(text):
    """Both of Werkzeug's entries read `text` as Werkzeug does: the pairs as found, and the
    mapping as the multi-dict that Werkzeug makes of them."""
    http = pytest.importorskip("werkzeug.sansio.http")
    from werkzeug.datastructures import MultiDict
    assert outcome(_native.werkzeug_cookies, text) == outcome(werkzeug_parse(), text)
    assert (outcome(lambda t: list(MultiDict(_native.werkzeug_mapping(t)).lists()), text)
            == outcome(lambda t: list(http.parse_cookie(t).lists()), text))


@settings(max_examples=400, deadline=None)
@given(TEXT)
def test_werkzeug(text):
    assert_werkzeug(text)


@pytest.mark.parametrize("module, name", [("django.http", "parse_cookie"),
                                          ("starlette.requests", "cookie_parser")])
@settings(max_examples=400, deadline=None)
@given(text=TEXT)
def test_django_and_starlette(module, name, text):
    parser = getattr(pytest.importorskip(module), name)
    assert list(_native.django_cookies(text).items()) == list(parser(text).items())


# Quoted values with every kind of escape, in headers of each storage width.
ESCAPED = ['q="\\303\\251\\"x\\\\y\\z\\400\\0"; r="\\', 'q=" \\\n "; s="a\\"']
WIDE = [pytest.param(text + tail, id=f"{width}-{k}") for width, tail in
        (("ucs1", "; t=\xe9"), ("ucs2", "; t=\u20ac"), ("ucs4", "; t=\U0001f36a"))
        for k, text in enumerate(ESCAPED)]


@pytest.mark.parametrize("text", WIDE)
def test_escapes_at_every_width(text):
    assert_werkzeug(text)
    django = pytest.importorskip("django.http")
    assert list(_native.django_cookies(text).items()) == list(django.parse_cookie(text).items())


@pytest.mark.parametrize("text", [
    'a="\ud800"',         # Werkzeug encodes a quoted value strictly: the surrogate fails
    'a="\\\\\ud800"',
    'a=\ud800; b="x"',    # an unquoted one is kept as it is
])
def test_werkzeug_surrogates(text):
    assert_werkzeug(text)


# One-byte headers are classified 64 characters a chunk, 64 chunks a window: a stop on each side
# of a chunk's edge and of a window's, a header that ends at one, a quoted value (searched
# apart from the chunks) that runs past the window, and a name or token that runs over a
# whole window to the next.
EDGES = [62, 63, 64, 65, 4094, 4095, 4096, 4097, 8193]
TAILS = ['; a = "q;=\\"z" ; b', ';\t c=d', ' =v; e', '"x; f=g', '; h="' + 'i; ' * 1400 + '"; j=k', '']


@pytest.mark.parametrize("edge", EDGES)
@pytest.mark.parametrize("tail", TAILS, ids=range(len(TAILS)))
@pytest.mark.parametrize("lead", ["token", "name", "blanks"])
def test_werkzeug_at_chunk_and_window_edges(lead, tail, edge):
    text = {"token": "p=" + "x" * (edge - 2), "name": "n" * edge, "blanks": " " * edge}[lead] + tail
    assert_werkzeug(text)


def test_long_names_and_many_of_them():
    # Names past the cache's length, and more distinct names than it has slots.
    text = "; ".join(f"{'n' * (k % 40 + 1)}{k}=v{k}" for k in range(3000))
    assert_werkzeug(text)
    django = pytest.importorskip("django.http")
    assert list(_native.django_cookies(text).items()) == list(django.parse_cookie(text).items())


@pytest.mark.parametrize("names", [
    *([f"abcdefgh{c * middle}stuvwxyz" for c in "xyz"] for middle in (1, 8, 16)),
    ["a" * n for n in range(1, 17)]
    + ["a" * i + "b" + "a" * (n - i - 1) for n in range(1, 17) for i in range(n)],
], ids=["middle-1", "middle-8", "middle-16", "one-apart"])
def test_names_alike(names):
    # The cache's key reads a name's length and its first and last eight
    # characters, which a slot keeps beside the name: names that differ only
    # between them share a slot, names of up to 16 characters are told by
    # those words alone, and each must still come back as itself, within a
    # header and from one to the next.
    django = pytest.importorskip("django.http")
    for text in ["; ".join(f"{name}={k}" for k, name in enumerate(names)), *(f"{n}=v" for n in names)]:
        assert_werkzeug(text)
        assert list(_native.django_cookies(text).items()) == list(django.parse_cookie(text).items())


@pytest.mark.parametrize("wide", ["", "\u00e9", "\u0100", "\U0001F36A"])
@pytest.mark.parametrize("at", [63, 64, 4095, 4096, 4097, 8192])
def test_django_chunks_across_the_scan_windows(wide, at):
    # Django's rules classify 64 characters a step, 4,096 a window: a ';' or
    # an '=' on either side of an edge, a chunk that spans one, at each width.
    django = pytest.importorskip("django.http")
    head = wide + "a" * (at - len(wide))
    for text in (head + "=1; b=2", head[:-1] + ";c=3", "k=" + head + ";d=4",
                 head + "; =e", " x" * (at // 2) + "=y;z", "=" + head, head + ";"):
        assert list(_native.django_cookies(text).items()) == list(django.parse_cookie(text).items())


@pytest.mark.parametrize("fn", [_native.werkzeug_cookies, _native.werkzeug_mapping,
                                _native.django_cookies])
@pytest.mark.parametrize("arg", [None, b"a=1", 1])
def test_str_only(fn, arg):
    with pytest.raises(TypeError, match="argument must be str"):
        fn(arg)


def test_another_versions_rules_refused():
    pytest.importorskip("werkzeug")
    import tarnwick_adapters
    # A parser that reads the probe otherwise, as an older Werkzeug's does.
    with pytest.raises(ImportError, match=r"as Werkzeug 3\.1\.9 and later do, and the installed "
                                          r"Werkzeug \S+ reads them otherwise"):
        tarnwick_adapters.same_rules("Werkzeug", _native.werkzeug_cookies, lambda text: [],
                                     "3.1.9")
