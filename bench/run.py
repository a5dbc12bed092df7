#!/usr/bin/env python3
"""Benchmarks of tarnwick against the cookie code that web frameworks use today.

    python3.12 bench/run.py            # full run, a few minutes at most
    python3.12 bench/run.py --quick    # smoke run, a few seconds of timing
    python3.12 bench/run.py --strict   # exit 1 when a target is not met

The first run makes bench/.venv, installs the peers (bench/requirements.txt) into it, and every run
installs tarnwick from this checkout into it, then re-executes this script inside it. Each workload
times all its contestants in one process, interleaved round by round, and reports the median time
per call with the ratios to tarnwick and to a floor: the least work that yields the same objects
(for a header, the C extension bench/floor.c, compiled here; elsewhere Python-level). Tables go to
stdout and bench/results/<date>.md, the chart to bench/results/<date>.png; --publish also
refreshes this Python version's part of the committed sample (bench/results.md, bench/results.json)
and the chart of all versions, bench/chart.png.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))   # bench/corpus.py
ROOT = HERE.parent
VENV = HERE / ".venv"
REQUIREMENTS = HERE / "requirements.txt"
INNER = "TARNWICK_BENCH_INNER"


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="few, short rounds: a smoke run")
    p.add_argument("--rounds", type=int, help="interleaved rounds per workload (default 61, quick 7)")
    p.add_argument("--sample", type=float, help="seconds per timed sample (default 0.01, quick 0.002)")
    p.add_argument("--only", action="append", default=[],
                   help="run only the workloads whose key starts with this (repeatable): parse, "
                        "parse-20, parse-real, parse-long, unquote, render, rfc822, pickle, memory")
    p.add_argument("--no-install", action="store_true",
                   help="use the tarnwick already installed in bench/.venv")
    p.add_argument("--publish", action="store_true",
                   help="also write this version's section of the committed sample (bench/results.md, "
                        "bench/results.json) and the chart of all versions, bench/chart.png")
    p.add_argument("--no-chart", action="store_true", help="skip the PNG chart")
    p.add_argument("--strict", action="store_true",
                   help="exit 1 when a target is below its bound (by default targets are read only)")
    p.add_argument("--frameworks", action="store_true",
                   help="also time a minimal request of each framework with and without its "
                        "adapter (bench/frameworks.py)")
    return p.parse_args(argv)


# -- the venv ---------------------------------------------------------------------------------------

def venv_python():
    return VENV / "bin" / "python"


def bootstrap(args):
    """Make or refresh bench/.venv, install tarnwick from the checkout, re-execute inside it."""
    if sys.version_info < (3, 12):
        sys.exit("bench/run.py needs CPython 3.12 or newer (tarnwick's minimum)")
    py = venv_python()
    if py.exists():
        # A venv of another interpreter version would measure the wrong thing.
        want = f"{sys.version_info[0]}.{sys.version_info[1]}"
        got = subprocess.run([py, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True).stdout.strip()
        if got != want:
            print(f"bench/.venv is Python {got}, this is {want}: making it anew", flush=True)
            import shutil
            shutil.rmtree(VENV)
    if not py.exists():
        print(f"making {VENV.relative_to(ROOT)} with {sys.executable}", flush=True)
        subprocess.run([sys.executable, "-m", "venv", VENV], check=True)
        subprocess.run([py, "-m", "pip", "install", "-q", "--upgrade", "pip"], check=True)
    stamp = VENV / "requirements.sha256"
    digest = hashlib.sha256(REQUIREMENTS.read_bytes()).hexdigest()
    if not stamp.exists() or stamp.read_text().strip() != digest:
        print("installing the peers", flush=True)
        subprocess.run([py, "-m", "pip", "install", "-q", "-r", REQUIREMENTS], check=True)
        stamp.write_text(digest + "\n")
    if not args.no_install:
        print("installing tarnwick from the checkout", flush=True)
        subprocess.run([py, "-m", "pip", "install", "-q", "--no-deps", "--force-reinstall", ROOT],
                       check=True)
    env = dict(os.environ, **{INNER: "1"})
    os.execve(py, [str(py), str(Path(__file__).resolve()), *sys.argv[1:]], env)


# -- timing -----------------------------------------------------------------------------------------

class Contestant:
    def __init__(self, label, stmt, ns, kind="peer", check=None):
        self.label = label      # shown in the table
        self.stmt = stmt        # timed statement, compiled by timeit into its own loop
        self.ns = ns            # globals of the statement
        self.kind = kind        # "tarnwick", "peer", "floor" or "reference" (shown, not a peer)
        self.check = check      # None: result agrees; else a short text why not
        self.error = None       # the statement raised: not timed
        self.samples = []
        self.number = 0

    @property
    def median(self):
        return median(self.samples)

    @property
    def spread(self):
        """Half the interquartile range, relative to the median."""
        s = sorted(self.samples)
        if len(s) < 4:
            return None
        q1, q3 = s[len(s) // 4], s[(3 * len(s)) // 4]
        return (q3 - q1) / 2 / self.median


def time_interleaved(contestants, rounds, sample):
    """Calibrate each statement to about `sample` seconds, then run every contestant once per round,
    in an order that rotates and reverses between rounds, so drifts of the machine hit all alike."""
    import timeit
    live = [c for c in contestants if c.error is None]
    timers = {}
    for c in live:
        t = timeit.Timer(c.stmt, globals=c.ns)
        n = 1
        while True:
            took = t.timeit(n)
            if took >= sample / 4 or n >= 1 << 24:
                break
            n *= 4 if took < sample / 40 else 2
        c.number = max(1, round(n * sample / max(took, 1e-9)))
        timers[c] = t
    for r in range(rounds):
        order = live[r % len(live):] + live[:r % len(live)] if live else []
        if r % 2:
            order.reverse()
        for c in order:
            c.samples.append(timers[c].timeit(c.number) / c.number)


# -- workloads --------------------------------------------------------------------------------------

class Workload:
    def __init__(self, key, title, case):
        self.key = key          # short name for --only and bench/profile.sh, e.g. parse-20
        self.title = title
        self.case = case
        self.contestants = []
        self.floor_name = "the floor"   # what the targets call this workload's floor

    def add(self, *a, **kw):
        c = Contestant(*a, **kw)
        self.contestants.append(c)
        return c

    def by_kind(self, kind):
        for c in self.contestants:
            if c.kind == kind:
                return c
        return None

    def peers(self):
        return [c for c in self.contestants if c.kind == "peer"]


def probe(c, fn, expect=None, same=None):
    """Run a contestant once outside the timed loop: record an error, or whether its result agrees."""
    try:
        got = fn()
    except Exception as e:  # noqa: BLE001 - any failure makes the contestant untimed
        c.error = f"{type(e).__name__}: {e}"
        return None
    if same is not None:
        ok, why = same(got)
        if not ok:
            c.check = why
    elif expect is not None and got != expect:
        c.check = f"got {got!r:.60}, expected {expect!r:.60}"
    return got


# -- the C floor of parse ---------------------------------------------------------------------------

FLOOR_SOURCE = HERE / "floor.c"
C_FLOOR = "C floor"     # its label in every parse table: the form that decodes
NO_DECODE_FLOOR = "no-decode floor"     # handed the decoded text instead


def c_floor():
    """bench/floor.c compiled for this interpreter (again when the source is newer than the build),
    imported: the module, or why it could not be built."""
    import importlib.util
    import shlex
    import sysconfig
    out = HERE / "results" / "floor" / ("_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not out.exists() or out.stat().st_mtime < FLOOR_SOURCE.stat().st_mtime:
        out.parent.mkdir(parents=True, exist_ok=True)
        tmp = out.with_name(f"{out.name}.{os.getpid()}")    # profile runs import it in parallel
        # tarnwick's release build is -O3 too
        cmd = [*shlex.split(os.environ.get("CC", "cc")), "-O3", "-DNDEBUG", "-g", "-Wall", "-fPIC",
               "-shared", f"-I{sysconfig.get_paths()['include']}", str(FLOOR_SOURCE), "-o", str(tmp)]
        try:
            done = subprocess.run(cmd, capture_output=True, text=True)
        except OSError as e:
            return f"the C floor did not build: {e}"
        if done.returncode:
            return f"the C floor did not build: {' '.join(done.stderr.split())[-200:]}"
        os.replace(tmp, out)
    spec = importlib.util.spec_from_file_location("_floor", out)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def floor_pairs(h, expected, decoding=True):
    """(name, source, start, end) of each pair for the C floor: the value's place in the header
    when it stands there as it is (or between quotes); else, decoding, its place (between quotes
    where it is quoted) and its decoded text, which the floor decodes from the header, or, not
    decoding, its decoded text on its own."""
    names = list(expected)
    out = []
    at = 0
    for i, (name, value) in enumerate(expected.items()):
        if not h.startswith(name + "=", at):
            raise ValueError(f"{name!r} is not at {at} of the header")
        start = at + len(name) + 1
        end = h.find(f"; {names[i + 1]}=", start) if i + 1 < len(names) else len(h)
        if end < 0:
            raise ValueError(f"no {names[i + 1]!r} after {name!r}")
        raw = h[start:end]
        quoted = len(raw) >= 2 and raw[0] == raw[-1] == '"'
        if raw == value:
            out.append((name, h, start, end))
        elif quoted and raw[1:-1] == value:
            out.append((name, h, start + 1, end - 1))
        elif decoding:
            out.append((name, h, start + quoted, end - quoted, value))
        else:
            out.append((name, value, 0, len(value)))
        at = end + 2
    return out


def exactly(expected):
    """A check that a result is the expected dict, in its order."""
    def same(got):
        if got != expected:
            return False, f"got {got!r:.60}, expected {expected!r:.60}"
        if list(got) != list(expected):
            return False, "names out of order"
        return True, None
    return same


def add_c_floor(w, module, h, expected, ns, kind):
    """The C floor as a contestant, given the pairs' places in `h` and decoding their escapes, and
    beside it as a reference the no-decode floor, handed the decoded values; neither timed unless
    its dict is exactly the expected one (which tarnwick's must be too)."""
    for label, decoding, as_kind in ((C_FLOOR, True, kind), (NO_DECODE_FLOOR, False, "reference")):
        if isinstance(module, str):
            w.add(label, "", ns, kind=as_kind).error = module
            continue
        try:
            fp = module.prepare(floor_pairs(h, expected, decoding))
        except ValueError as e:     # an escape that the floor does not decode
            w.add(label, "", ns, kind=as_kind).error = str(e)
            continue
        c = w.add(label, "build(fp)", dict(ns, build=module.build, fp=fp), kind=as_kind)
        probe(c, lambda: module.build(c.ns["fp"]), same=exactly(expected))
        if c.check:
            c.error, c.check = f"not the expected dict: {c.check}", None


def parse_workloads(tw):
    """The headers of bench/corpus.py: the plain ones as parse-N, the realistic ones as
    parse-real-N, and the long values as parse-long-SHAPE, whose floor is tarnwick's own time on
    the plain value of the same length."""
    import urllib.parse
    from http.cookies import SimpleCookie

    from django.http.cookie import parse_cookie as django_parse_cookie
    from starlette.requests import cookie_parser as starlette_cookie_parser
    from werkzeug.http import parse_cookie as werkzeug_parse_cookie
    from werkzeug.sansio.http import parse_cookie as werkzeug_pairs

    import corpus

    try:  # the adapters' native forms of the frameworks' rules, shown beside tarnwick.parse
        from tarnwick_adapters import _native
    except ImportError:
        _native = None

    def agrees(expected):
        # No peer decodes percent escapes; compare a peer's value after urllib's unquote.
        def same(got):
            got = dict(got)
            wrong = [k for k, v in expected.items()
                     if k not in got or (got[k] != v and urllib.parse.unquote(got[k]) != v)]
            extra = [k for k in got if k not in expected]
            if not wrong and not extra:
                if list(got) != list(expected):
                    return False, "names out of order"
                return True, None
            why = f"reads {len(expected) - len(wrong)} of {len(expected)} cookies"
            if wrong:
                why += f"; not {', '.join(w[:20] for w in wrong[:3])}" + (" …" if len(wrong) > 3 else "")
            if extra:
                why += f"; {len(extra)} that are not there"
            return False, why
        return same

    def simple_cookie(h):
        c = SimpleCookie()
        c.load(h)
        return {k: m.value for k, m in c.items()}

    peers = [("SimpleCookie().load", "SimpleCookie().load(h)", simple_cookie),
             ("werkzeug parse_cookie", "werkzeug_parse_cookie(h)", werkzeug_parse_cookie),
             ("django parse_cookie", "django_parse_cookie(h)", django_parse_cookie),
             ("starlette cookie_parser", "cookie_parser(h)", starlette_cookie_parser)]
    ns0 = dict(parse=getattr(tw, "parse", None), SimpleCookie=SimpleCookie,
               werkzeug_parse_cookie=werkzeug_parse_cookie, django_parse_cookie=django_parse_cookie,
               cookie_parser=starlette_cookie_parser)
    longs = corpus.long_values()
    plain_long = longs.pop("plain")
    sets = [("parse", "parse", corpus.plain_headers()),
            ("parse-real", "parse, realistic", corpus.realistic_headers()),
            ("parse-long", "parse, one long value", longs)]
    floor_module = c_floor()
    out = []
    for prefix, title, headers in sets:
        for key, (label, h, expected) in headers.items():
            w = Workload(f"{prefix}-{key}", title,
                         label if prefix == "parse-long" else f"{label} ({len(h)} chars)")
            ns = dict(ns0, h=h, plain=plain_long[1], ready=list(expected.items()))
            probe(w.add("tarnwick.parse", "parse(h)", ns, kind="tarnwick"), lambda: tw.parse(h),
                  same=exactly(expected))
            for label_, stmt, fn in peers:
                probe(w.add(label_, stmt, ns), lambda: fn(h), same=agrees(expected))
            if _native is not None:
                add_native(w, _native, h, ns, werkzeug_pairs, django_parse_cookie)
            if prefix == "parse-long":
                w.floor_name = "the plain value"
                w.add("floor: tarnwick.parse of the plain value", "parse(plain)", ns, kind="floor")
                add_c_floor(w, floor_module, h, expected, ns, "reference")
            else:
                w.floor_name = "the C floor"
                add_c_floor(w, floor_module, h, expected, ns, "floor")
                w.add("split reference: split + dict", "h.split('; ')\ndict(ready)", ns,
                      kind="reference")
            out.append(w)
    return out


def add_native(w, native, h, ns, werkzeug_pairs, django_parse_cookie):
    """The adapters' two native parsers, as references: each must give exactly what its
    framework's own function gives. Werkzeug's is the mapping that its request's multi-dict is
    made from, which must make the multi-dict that Werkzeug's function makes."""
    from werkzeug.datastructures import MultiDict

    ns.update(werkzeug_native=native.werkzeug_mapping, django_native=native.django_cookies)
    for label, stmt, fn, own, view in (
            ("adapters: Werkzeug's rules", "werkzeug_native(h)", native.werkzeug_mapping,
             lambda: list(werkzeug_pairs(h).lists()), lambda got: list(MultiDict(got).lists())),
            ("adapters: Django's rules", "django_native(h)", native.django_cookies,
             lambda: list(django_parse_cookie(h).items()), lambda got: list(got.items()))):
        want = own()
        probe(w.add(label, stmt, ns, kind="reference"), lambda fn=fn: fn(h),
              same=lambda got, want=want, view=view: (
                  view(got) == want, "not what its framework gives"))


def unquote_workloads(tw):
    import urllib.parse
    from http.cookies import _quote, _unquote

    octal_decoded = 'seen=1; theme=dark, layout=wide; "beta"'
    octal_quoted = _quote(octal_decoded)
    assert octal_quoted.startswith('"') and "\\073" in octal_quoted
    percent_decoded = '{"cart":["sku-1042","sku-2210"],"total":42,"note":"café, gift wrap"}'
    cases = [
        # label, tarnwick's input, the text _unquote gets (as it sits in a header), decoded, floor char
        ("plain", "Xk29vQa7TnLm3PzR8sWc1YdE5fHj0UgB4iKo6NqVyAx2Mb9ZtCw7Le3Sp5Ru1Ig8", None, None, "%"),
        ("percent", urllib.parse.quote(percent_decoded, safe=""), None, percent_decoded, "%"),
        ("octal", octal_quoted[1:-1], octal_quoted, octal_decoded, "\\"),
    ]
    out = []
    for label, value, for_unquote, decoded, ch in cases:
        decoded = value if decoded is None else decoded
        for_unquote = value if for_unquote is None else for_unquote
        w = Workload(f"unquote-{label}", "unquote", f"{label} ({len(value)} chars)")
        ns = dict(v=value, q=for_unquote, ch=ch, unquote=getattr(tw, "unquote", None),
                  _unquote=_unquote, url_unquote=urllib.parse.unquote)
        probe(w.add("tarnwick.unquote", "unquote(v)", ns, kind="tarnwick"),
              lambda: tw.unquote(value), expect=decoded)
        for c, fn, given in ((w.add("http.cookies._unquote", "_unquote(q)", ns), _unquote, for_unquote),
                             (w.add("urllib.parse.unquote", "url_unquote(v)", ns),
                              urllib.parse.unquote, value)):
            if probe(c, lambda: fn(given), expect=decoded) == given and c.check:
                c.check = "does not decode these escapes (returns its input)"
        w.add(f"floor: v.replace({ch!r}, '')", "v.replace(ch, '')", ns, kind="floor")
        out.append(w)
    return out


SID = "k3v9q0x7m2c8w5z1r6t4y8u2i0o9p7a1"
EXPIRES = (2030, 1, 15, 8, 30, 0)
EXPIRES_TEXT = "Tue, 15 Jan 2030 08:30:00 GMT"
EXPIRES_FORMAT = "Tue, %d Jan %Y %H:%M:%S GMT"   # what the date formatting hands to strftime
EVERY = dict(path="/", domain="shop.example.com", secure=True, httponly=True,
             max_age=1209600, samesite="Lax")
MORSEL_EVERY = {"max-age": 1209600, "domain": EVERY["domain"], "path": "/", "secure": True,
                "httponly": True, "samesite": "Lax"}


def render_workloads(tw):
    import datetime
    from http.cookies import _quote

    from werkzeug.http import dump_cookie

    d = datetime.datetime(*EXPIRES)
    expect_defaults = f"sessionid={SID}; Path=/"
    expect_every = (f"sessionid={SID}; Expires={EXPIRES_TEXT}; Max-Age=1209600; "
                    "Domain=shop.example.com; Path=/; Secure; HttpOnly; SameSite=Lax")

    def same_attributes(expected):
        # Peers order the attributes differently and Morsel computes its own Expires date.
        def norm(s):
            parts = [p.split("=", 1) for p in s.split("; ")]
            return sorted((p[0].lower(), "<date>" if p[0].lower() == "expires" else p[-1])
                          for p in parts)

        def same(got):
            return norm(got) == norm(expected), f"{got!r:.100}"
        return same

    out = []
    w = Workload("render-defaults", "render", "defaults")
    cookie = probe_cookie(tw, lambda: tw.Cookie("sessionid", SID))
    m = morsel(path="/")
    ns = dict(c=cookie, m=m, dump_cookie=dump_cookie, _quote=_quote, n="sessionid", v=SID, p="/")
    probe_with(w.add("str(tarnwick.Cookie)", "str(c)", ns, kind="tarnwick"), cookie,
               lambda: str(cookie), expect=expect_defaults)
    probe(w.add("Morsel.OutputString", "m.OutputString()", ns), m.OutputString,
          same=same_attributes(expect_defaults))
    probe(w.add("werkzeug dump_cookie", "dump_cookie(n, v)", ns), lambda: dump_cookie("sessionid", SID),
          same=same_attributes(expect_defaults))
    w.add("floor: _quote + f-string", "f'{n}={_quote(v)}; Path={p}'", ns, kind="floor")
    out.append(w)

    w = Workload("render-every", "render", "every attribute")
    cookie = probe_cookie(tw, lambda: tw.Cookie("sessionid", SID, expires=d, **EVERY))
    # Morsel formats a date itself only from an offset in seconds, so it gets one.
    m = morsel(**MORSEL_EVERY, expires=3600)
    ns = dict(c=cookie, m=m, dump_cookie=dump_cookie, _quote=_quote, d=d, fmt=EXPIRES_FORMAT,
              n="sessionid", v=SID, ma="1209600", dom=EVERY["domain"], p="/", ss="Lax", kw=EVERY)
    probe_with(w.add("str(tarnwick.Cookie)", "str(c)", ns, kind="tarnwick"), cookie,
               lambda: str(cookie), expect=expect_every)
    probe(w.add("Morsel.OutputString", "m.OutputString()", ns), m.OutputString,
          same=same_attributes(expect_every))
    probe(w.add("werkzeug dump_cookie", "dump_cookie(n, v, expires=d, **kw)", ns),
          lambda: dump_cookie("sessionid", SID, expires=d, **EVERY), same=same_attributes(expect_every))
    w.add("floor: _quote + strftime + f-string",
          "f'{n}={_quote(v)}; Expires={d.strftime(fmt)}; Max-Age={ma}; Domain={dom}; Path={p}; "
          "Secure; HttpOnly; SameSite={ss}'", ns, kind="floor")
    out.append(w)
    return out


def probe_cookie(tw, make):
    """A pre-built tarnwick object, or the exception that building it raised."""
    try:
        return make()
    except Exception as e:  # noqa: BLE001
        return e


def probe_with(c, obj, fn, **kw):
    """probe(), unless the object that the statement uses could not be built."""
    if isinstance(obj, Exception):
        c.error = f"{type(obj).__name__}: {obj}"
    else:
        probe(c, fn, **kw)


def morsel(**attrs):
    from http.cookies import Morsel
    m = Morsel()
    m.set("sessionid", SID, SID)
    m.update(attrs)
    return m


def rfc822_workloads(tw):
    import datetime
    import email.utils

    from werkzeug.http import http_date

    naive = datetime.datetime(*EXPIRES)
    aware = naive.replace(tzinfo=datetime.timezone.utc)
    out = []
    # A naive date-time is what cookies mostly carry; an aware one takes tarnwick through its
    # conversion to UTC. format_datetime(usegmt=True) takes only the aware form.
    for key, case, d in (("rfc822-naive", "naive datetime", naive),
                         ("rfc822-aware", "aware UTC datetime", aware)):
        w = Workload(key, "rfc822", case)
        ns = dict(d=d, a=aware, rfc822=getattr(tw, "rfc822", None),
                  format_datetime=email.utils.format_datetime, http_date=http_date,
                  fmt=EXPIRES_FORMAT)
        probe(w.add("tarnwick.rfc822", "rfc822(d)", ns, kind="tarnwick"), lambda: tw.rfc822(d),
              expect=EXPIRES_TEXT)
        probe(w.add("email.utils.format_datetime", "format_datetime(a, usegmt=True)", ns),
              lambda: email.utils.format_datetime(aware, usegmt=True), expect=EXPIRES_TEXT)
        probe(w.add("werkzeug http_date", "http_date(d)", ns), lambda: http_date(d),
              expect=EXPIRES_TEXT)
        w.add("floor: d.strftime", "d.strftime(fmt)", ns, kind="floor")
        out.append(w)
    return out


FIELDS = ("name", "value", "path", "domain", "secure", "httponly", "max_age", "expires", "samesite")


def slots_record():
    import dataclasses
    import datetime

    @dataclasses.dataclass(slots=True)
    class Record:
        name: str | None
        value: str | None
        path: str | None = "/"
        domain: str | None = None
        secure: bool | None = False
        httponly: bool | None = False
        max_age: int = 0
        expires: datetime.datetime | None = None
        samesite: str | None = None
    return Record


def pickle_workloads(tw):
    import copyreg  # noqa: F401 - pickle's own helper, imported here so that it isn't timed
    import datetime
    import pickle

    Record = slots_record()
    globals()["Record"] = Record    # pickle finds the class by module and name
    Record.__module__ = __name__
    Record.__qualname__ = "Record"
    d = datetime.datetime(*EXPIRES)
    args = dict(name="sessionid", value=SID, expires=d, **EVERY)
    cookie = probe_cookie(tw, lambda: tw.Cookie(**args))
    m = morsel(**MORSEL_EVERY, expires=EXPIRES_TEXT)
    rec = Record(**args)
    tup = tuple(args[f] for f in FIELDS)
    w = Workload("pickle", "pickle", "loads(dumps(x)), every attribute set")
    # A Cookie pickles as its __reduce__() tuple and one call: the unpickling function and the
    # class, both stored by reference, the checksum and the fields. The same tuple's round trip,
    # without the two calls, is the format's own floor; a plain 9-tuple shows what the two
    # references cost.
    reduced = cookie if isinstance(cookie, Exception) else probe_cookie(tw, cookie.__reduce__)
    ns = dict(c=cookie, m=m, r=rec, t=tup, red=reduced, loads=pickle.loads, dumps=pickle.dumps)

    def fields(x):
        return tuple(getattr(x, f) for f in FIELDS)
    probe_with(w.add("tarnwick.Cookie", "loads(dumps(c))", ns, kind="tarnwick"), cookie,
               lambda: fields(pickle.loads(pickle.dumps(cookie))), expect=tup)
    probe(w.add("Morsel", "loads(dumps(m))", ns), lambda: pickle.loads(pickle.dumps(m)), expect=m)
    probe(w.add("dataclass(slots=True)", "loads(dumps(r))", ns),
          lambda: pickle.loads(pickle.dumps(rec)), expect=rec)
    probe_with(w.add("floor: the cookie's __reduce__() tuple", "loads(dumps(red))", ns, kind="floor"),
               reduced, lambda: pickle.loads(pickle.dumps(reduced)), expect=reduced)
    probe(w.add("9-tuple of the fields", "loads(dumps(t))", ns, kind="reference"),
          lambda: pickle.loads(pickle.dumps(tup)), expect=tup)
    return [w]


def memory_rows(tw, count=10_000):
    """Bytes per object, by tracemalloc over `count` objects built from shared field objects."""
    import datetime
    import gc
    import tracemalloc

    Record = slots_record()
    d = datetime.datetime(*EXPIRES)
    args = dict(name="sessionid", value=SID, expires=d, **EVERY)
    makers = [("tarnwick.Cookie", "tarnwick", lambda: tw.Cookie(**args)),
              ("Morsel", "peer", lambda: morsel(**MORSEL_EVERY, expires=EXPIRES_TEXT)),
              ("dataclass(slots=True)", "peer", lambda: Record(**args)),
              ("9-tuple (reference)", "floor", lambda: tuple(args[f] for f in FIELDS))]
    rows = []
    for label, kind, make in makers:
        try:
            make()
        except Exception as e:  # noqa: BLE001
            rows.append((label, kind, None, f"{type(e).__name__}: {e}"))
            continue
        keep = [None] * count
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        for i in range(count):
            keep[i] = make()
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        del keep
        # A few stray bytes over the whole loop are not the object's; round them away.
        rows.append((label, kind, round((after - before) / count, 1), None))
    return rows


BUILDERS = {"parse": parse_workloads, "unquote": unquote_workloads, "render": render_workloads,
            "rfc822": rfc822_workloads, "pickle": pickle_workloads}


def all_workloads(tw, only=()):
    """The timed workloads whose key starts with one of `only` (all when empty), each contestant
    probed once (errors and disagreements recorded)."""
    out = []
    for title, build in BUILDERS.items():
        if only and not any(title.startswith(o) or o.startswith(title) for o in only):
            continue
        out += [w for w in build(tw) if selected(w.key, only)]
    return out


# -- report -----------------------------------------------------------------------------------------

def fmt_time(s):
    if s is None:
        return "—"
    ns = s * 1e9
    if ns < 1000:
        return f"{ns:.0f} ns"
    if ns < 1e6:
        return f"{ns / 1000:.2f} µs"
    return f"{ns / 1e6:.2f} ms"


def median(xs):
    s = sorted(xs)
    n = len(s)
    if not n:
        return None
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def ratio(a, b):
    """Time of contestant a over contestant b: the median of the ratios of their samples in the
    same round, which ran within a few tens of milliseconds of each other. A shared machine's
    speed drifts by far more than that over a run, and the pairing cancels most of the drift."""
    if a is None or b is None or not a.samples or len(a.samples) != len(b.samples):
        return None
    return median([x / y for x, y in zip(a.samples, b.samples)])


def fmt_ratio(r):
    if r is None:
        return "—"
    return f"{r:.2f}×" if r < 10 else f"{r:.1f}×"


def table(w):
    tw = w.by_kind("tarnwick")
    fl = w.by_kind("floor")
    lines = [f"### {w.title}: {w.case}", "",
             "| contestant | median | × tarnwick | × floor | ± | result |",
             "|---|---:|---:|---:|---:|---|"]
    for c in w.contestants:
        if c.error:
            note = f"not timed: {c.error}"
        elif c.check:
            note = f"differs: {c.check}"
        else:
            note = f"({c.kind})" if c.kind in ("floor", "reference") else "same"
        sp = c.spread
        lines.append(f"| {c.label} | {fmt_time(c.median)} | {fmt_ratio(ratio(c, tw))} "
                     f"| {fmt_ratio(ratio(c, fl))} | "
                     f"{'—' if sp is None else f'{sp * 100:.1f}%'} | {note} |")
    return "\n".join(lines)


def memory_table(rows):
    tw = next((r[2] for r in rows if r[1] == "tarnwick"), None)
    lines = ["### memory: bytes per object (tracemalloc, 10,000 objects, every attribute set)", "",
             "| object | bytes | × tarnwick | result |", "|---|---:|---:|---|"]
    for label, _, b, err in rows:
        lines.append(f"| {label} | {'—' if b is None else f'{b:.1f}'} | {fmt_ratio(b / tw if b and tw else None)} | "
                     f"{'not measured: ' + err if err else 'measured'} |")
    return "\n".join(lines)


# -- targets ----------------------------------------------------------------------------------------

FASTEST_PEER = "the fastest peer"   # among the peers whose result agrees
FLOOR = "the floor"


class Target:
    """tarnwick on workload `key` against `against` (FASTEST_PEER, FLOOR or a contestant's label):
    "faster" means their time over tarnwick's is at least `bound`, "within" means tarnwick's
    over theirs is at most `bound`; "bytes" (key "memory") is tarnwick's size per object."""

    def __init__(self, key, test, against, bound):
        self.key, self.test, self.against, self.bound = key, test, against, bound

    def text(self, w):
        where = f"{w.title}, {w.case.split(' (')[0]}" if w else self.key
        if self.test == "faster":
            return f"{where}: ≥ {self.bound:g}× faster than {self.against}"
        if self.test == "within":
            against = w.floor_name if w and self.against == FLOOR else self.against
            return f"{where}: ≤ {self.bound:g}× {against}"
        return f"{where}: ≤ {self.bound:g} bytes per Cookie"


# Set for CPython 3.12. A key or label that names nothing stops the run before any timing.
# The peers gain more from 3.13 than tarnwick does, so its lead there is set lower.
LEAD = (8, 6.5) if sys.version_info >= (3, 13) else (10, 8)
TARGETS = [
    Target("parse-20", "faster", FASTEST_PEER, 5),
    Target("parse-20", "within", FLOOR, 1.5),
    Target("parse-4kb", "faster", FASTEST_PEER, 5),
    Target("parse-real-20", "faster", FASTEST_PEER, LEAD[0]),
    Target("parse-real-20", "within", FLOOR, 1.5),
    Target("parse-real-4kb", "faster", FASTEST_PEER, LEAD[1]),
    Target("parse-real-4kb", "within", FLOOR, 1.5),
    # a long value's floor is parse of the plain value of its length
    *(Target(f"parse-long-{shape}", "within", FLOOR, 1.5) for shape in ("equals", "query", "spaces", "quoted")),
    *(Target(f"parse-long-{shape}", "within", FLOOR, 2.5) for shape in ("pct41", "utf8")),
    Target("parse-long-json", "within", FLOOR, 3),
    Target("render-defaults", "faster", "Morsel.OutputString", 5),
    Target("render-defaults", "within", FLOOR, 1.3),
    Target("render-every", "within", FLOOR, 1.2),
    Target("rfc822-naive", "within", FLOOR, 1.15),
    Target("rfc822-aware", "within", FLOOR, 1.15),
    Target("unquote-octal", "faster", "http.cookies._unquote", 10),
    Target("unquote-plain", "within", FLOOR, 2),
    Target("pickle", "within", FLOOR, 1.5),
    Target("memory", "bytes", "tarnwick.Cookie", 104),
]


MET, BELOW = "met", "below target"


def selected(key, only):
    return not only or any(key.startswith(o) for o in only)


def check_targets(workloads, only):
    """Every target of the selected workloads must find its workload and contestants."""
    by_key = {w.key: w for w in workloads}
    wrong = []
    for t in TARGETS:
        if not selected(t.key, only) or t.key == "memory":
            continue
        w = by_key.get(t.key)
        if w is None:
            wrong.append(f"{t.key}: no such workload (the keys: {', '.join(by_key)})")
        elif not w.by_kind("tarnwick"):
            wrong.append(f"{t.key}: no tarnwick contestant")
        elif t.against == FLOOR and not w.by_kind("floor"):
            wrong.append(f"{t.key}: no floor")
        elif t.against == FASTEST_PEER and not w.peers():
            wrong.append(f"{t.key}: no peers")
        elif t.against not in (FLOOR, FASTEST_PEER) and t.against not in [c.label for c in w.contestants]:
            wrong.append(f"{t.key}: no contestant {t.against!r} "
                         f"(there are {', '.join(c.label for c in w.contestants)})")
    if wrong:
        sys.exit("bench/run.py: targets that name nothing:\n  " + "\n  ".join(wrong))


def shown(x, places):
    """The figure as printed and the number that the verdict compares: one and the same."""
    text = f"{x:.{places}f}"
    return text, float(text)


def targets(workloads, mem_rows, only=()):
    """(text, measured, MET/BELOW/n/a) for each target of the selected workloads."""
    by_key = {w.key: w for w in workloads}
    out = []
    for t in TARGETS:
        if not selected(t.key, only):
            continue
        if t.test == "bytes":
            b = next((r[2] for r in mem_rows or () if r[0] == t.against), None)
            if b is None:
                out.append((t.text(None), "—", "n/a"))
            else:
                text, value = shown(b, 1)
                out.append((t.text(None), f"{text} bytes", MET if value <= t.bound else BELOW))
            continue
        w = by_key[t.key]
        tw = w.by_kind("tarnwick")
        if t.against == FLOOR:
            other = w.by_kind("floor")
        elif t.against == FASTEST_PEER:
            agree = [c for c in w.peers() if c.samples and not c.check]
            other = min(agree, key=lambda c: c.median) if agree else None
        else:
            other = next(c for c in w.contestants if c.label == t.against)
        r = ratio(other, tw) if t.test == "faster" else ratio(tw, other)
        if r is None:
            out.append((t.text(w), "—", "n/a"))
            continue
        text, value = shown(r, 2)
        if t.test == "faster":
            who = f" ({other.label})" if t.against == FASTEST_PEER else ""
            out.append((t.text(w), f"{text}× faster{who}", MET if value >= t.bound else BELOW))
        else:
            out.append((t.text(w), f"{text}×", MET if value <= t.bound else BELOW))
    return out


def machine():
    import platform
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} CPUs, {platform.system()} {platform.machine()}"


def interpreter():
    import platform
    return f"{platform.python_implementation()} {platform.python_version()}"


def checkout():
    """The commit that was measured, marked when the work tree had changes; a copy of the checkout
    without git (a root for another Python) names it in TARNWICK_BENCH_COMMIT."""
    if os.environ.get("TARNWICK_BENCH_COMMIT"):
        return f" (commit {os.environ['TARNWICK_BENCH_COMMIT']})"
    try:
        head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""
    return f" (commit {head}{', src changed' if dirty else ''})"


def versions():
    from importlib.metadata import PackageNotFoundError, version
    out = []
    for pkg in ("tarnwick", "Werkzeug", "Django", "starlette", "matplotlib"):
        try:
            out.append(f"{pkg} {version(pkg)}" + (checkout() if pkg == "tarnwick" else ""))
        except PackageNotFoundError:
            out.append(f"{pkg} (missing)")
    return ", ".join(out)


def record(workloads):
    """What the chart and the published summary read of a run: per workload, each contestant's
    median and its ratios to tarnwick and to the floor (JSON-ready)."""
    out = []
    for w in workloads:
        tw, fl = w.by_kind("tarnwick"), w.by_kind("floor")
        out.append(dict(key=w.key, title=w.title, case=w.case, contestants=[
            dict(label=c.label, kind=c.kind, median=c.median if c.samples else None,
                 x_tarnwick=ratio(c, tw), x_floor=ratio(c, fl), agrees=not (c.check or c.error))
            for c in w.contestants]))
    return out


def version_key():
    return f"{sys.version_info[0]}.{sys.version_info[1]}"


def chart(runs, path, title):
    """From {version: {"python": ..., "workloads": record()}}: parse on the plain and on the
    realistic headers, a row of two panels per version; then the long values against the plain
    value and render, each workload's bars side by side for every version. Each bar carries its
    figure, written upwards so that the figures of neighbouring bars never meet."""
    import textwrap

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    several = len(runs) > 1

    def titled(t):
        """[(workload, version tag)] of title t: grouped by workload, a bar per version."""
        keys = list(dict.fromkeys(w["key"] for r in runs.values() for w in r["workloads"]
                                  if w["title"] == t))
        return [(w, v if several else "") for k in keys for v, r in runs.items()
                for w in r["workloads"] if w["key"] == k]

    def of_version(v, t):
        return [(w, "") for w in runs[v]["workloads"] if w["title"] == t]

    rows = [[(f"parse: Cookie header → dict, plain headers · {r['python']}", of_version(v, "parse"),
              "peers"),
             (f"parse: realistic headers · {r['python']}", of_version(v, "parse, realistic"), "peers")]
            for v, r in runs.items()]
    rows.append([("parse: one long value, time relative to the plain value of its length",
                  titled("parse, one long value"), "long"),
                 ("render: str(cookie) → Set-Cookie value", titled("render"), "peers")])
    rows = [[p for p in row if p[1]] for row in rows]
    rows = [row for row in rows if row]
    if not rows:
        return False
    palette = {"tarnwick": "#c2410c", "floor": "#9ca3af", "reference": "#d1d5db"}
    peer_colours = ["#1d4ed8", "#0891b2", "#15803d", "#7c3aed", "#a16207"]
    fig = plt.figure(figsize=(16, 6 * len(rows)), layout="constrained")
    subs = fig.subfigures(len(rows), 1, squeeze=False)[:, 0]

    def log_axis(ax, top):
        ax.set_yscale("log")
        lo, _ = ax.get_ylim()
        ax.set_ylim(min(lo, 0.5) / 1.2, top * 2.6)   # room above the tallest bar for its figure
        ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda y, _: f"{y:g}×"))
        ax.yaxis.set_minor_formatter(NullFormatter())
        ax.grid(axis="y", which="both", alpha=0.25)

    def figure_on(ax, bar, y):
        ax.annotate(f"{y:.2f}×" if y < 10 else f"{y:.0f}×", (bar.get_x() + bar.get_width() / 2, y),
                    ha="center", va="bottom", rotation=90, fontsize=7, xytext=(0, 2),
                    textcoords="offset points",     # a reference line does not strike it through
                    bbox=dict(boxstyle="square,pad=0.1", facecolor="white", edgecolor="none", alpha=0.85))

    def case_label(case, width):
        return ("\n".join(textwrap.wrap(case.split(" (")[0], width)) +
                (f"\n({case.split(' (')[1]}" if " (" in case else ""))

    def ticks(ax, ws):
        """A label per bar; with a bar per version, the version under each bar and the case once
        under its group, so that the labels of many bars do not run into each other. True when
        the labels take two rows."""
        ax.set_xticks(range(len(ws)))
        if not any(v for _, v in ws):
            ax.set_xticklabels([case_label(w["case"], 16 if len(ws) < 10 else 11) for w, _ in ws],
                               fontsize=8 if len(ws) < 10 else 7)
            return False
        ax.set_xticklabels([v for _, v in ws], fontsize=6.5, rotation=90)
        groups = {}
        for i, (w, _) in enumerate(ws):
            groups.setdefault(w["key"], (w["case"], []))[1].append(i)
        for case, at in groups.values():
            ax.text(sum(at) / len(at), -0.1, case_label(case, 14), transform=ax.get_xaxis_transform(),
                    ha="center", va="top", fontsize=7)
        return True

    for sub, row in zip(subs, rows):
        axes = sub.subplots(1, len(row), squeeze=False,
                            gridspec_kw={"width_ratios": [len(p[1]) + 0.6 for p in row]})[0]
        for ax, (name, ws, style) in zip(axes, row):
            ax.set_title(name, fontsize=10)
            legend_at = (0.5, -0.25) if ticks(ax, ws) else (0.5, -0.16)
            if style == "long":
                top = 3
                for tag, colour in zip(dict.fromkeys(v for _, v in ws),
                                       ("#c2410c", "#fb923c", "#7c2d12", "#fdba74")):
                    ys = [(i, next(c["x_floor"] for c in w["contestants"] if c["kind"] == "tarnwick"))
                          for i, (w, v) in enumerate(ws) if v == tag]
                    ys = [(i, y) for i, y in ys if y is not None]
                    bars = ax.bar([i for i, _ in ys], [y for _, y in ys], 0.5, color=colour,
                                  label="tarnwick.parse" + (f", Python {tag}" if tag else ""))
                    for b, (_, y) in zip(bars, ys):
                        figure_on(ax, b, y)
                    top = max([top, *(y for _, y in ys)])
                log_axis(ax, top)
                ax.axhline(1, color=palette["floor"], lw=0.8, ls="--", label="the plain value")
                for bound, ls, text in ((1.5, ":", "target: equals, query, spaces, quoted"),
                                        (2.5, "--", "target: %41, %C3%A9"),
                                        (3, "-.", "target: JSON")):
                    ax.axhline(bound, color="#15803d", lw=0.9, ls=ls, label=f"{text} ≤ {bound:g}×")
                ax.set_ylabel("tarnwick's time relative to the plain value (log scale)")
                ax.legend(fontsize=7.5, loc="upper center", bbox_to_anchor=legend_at, ncol=4,
                          frameon=False)
                continue
            first = ws[0][0]["contestants"]
            width = 0.84 / len(first)
            top = 1
            for j, c0 in enumerate(first):
                colour = palette.get(c0["kind"]) or peer_colours[(j - 1) % len(peer_colours)]
                xs, ys = [], []
                for i, (w, _) in enumerate(ws):
                    c = w["contestants"][j]     # a workload's contestants come in one order
                    if c["x_tarnwick"] is not None:
                        xs.append(i + (j - (len(first) - 1) / 2) * width)
                        ys.append(c["x_tarnwick"])
                bars = ax.bar(xs, ys, width * 0.92, label=c0["label"], color=colour)
                top = max([top, *ys])
                if c0["kind"] != "tarnwick":
                    for b, y in zip(bars, ys):
                        figure_on(ax, b, y)
            log_axis(ax, top)
            ax.axhline(1, color=palette["tarnwick"], lw=0.8, ls="--")
            ax.set_ylabel("median time per call relative to tarnwick (log scale)")
            ax.legend(fontsize=7.5, loc="upper center", bbox_to_anchor=legend_at,
                      ncol=4 if len(first) > 4 else 2, frameon=False)
    fig.suptitle(title, fontsize=9)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


# -- the published sample ---------------------------------------------------------------------------

PUBLISHED = HERE / "results.md"
PUBLISHED_DATA = HERE / "results.json"     # the figures of each version's section, for the chart
CHART = HERE / "chart.png"


def fastest_agreeing_peer(w):
    agree = [c for c in w["contestants"] if c["kind"] == "peer" and c["agrees"] and c["x_tarnwick"]]
    return min(agree, key=lambda c: c["x_tarnwick"]) if agree else None


def summary(runs):
    """The parse tables of every published version side by side: tarnwick over its floor, and how
    many times faster than the fastest agreeing peer it is."""
    vs = list(runs)
    lines = ["| workload | " + " | ".join(f"{runs[v]['python']}: tarnwick ÷ floor | fastest peer ÷ tarnwick"
                                          for v in vs) + " |",
             "|---|" + "---:|---:|" * len(vs)]
    keys = list(dict.fromkeys(w["key"] for v in vs for w in runs[v]["workloads"]
                              if w["key"].startswith("parse-")))
    for key in keys:
        cells, case = [], key
        for v in vs:
            w = next((w for w in runs[v]["workloads"] if w["key"] == key), None)
            tw = w and next(c for c in w["contestants"] if c["kind"] == "tarnwick")
            peer = w and fastest_agreeing_peer(w)
            case = f"{w['title']}: {w['case']}" if w else case
            cells += [fmt_ratio(tw and tw["x_floor"]), fmt_ratio(peer and peer["x_tarnwick"])]
        lines.append(f"| {case} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def publish(section, workloads, when):
    """This version's section of bench/results.md and its figures in bench/results.json, the other
    versions' kept; the summary and bench/chart.png made again from all of them."""
    import json
    v = version_key()
    runs = json.loads(PUBLISHED_DATA.read_text()) if PUBLISHED_DATA.exists() else {}
    runs[v] = dict(python=interpreter(), when=when, machine=machine(), workloads=record(workloads))
    sections = published_sections()
    sections[v] = section
    write_sample(runs, sections)


def published_sections():
    import re
    old = PUBLISHED.read_text() if PUBLISHED.exists() else ""
    return dict(re.findall(r"<!-- section (\S+) -->\n(.*?)<!-- end \1 -->", old, re.S))


def write_sample(runs, sections):
    """bench/results.json, bench/results.md and bench/chart.png from every version's figures and
    section, so a change of the summary or the chart needs no new timing."""
    import json
    runs = dict(sorted(runs.items(), key=lambda kv: tuple(map(int, kv[0].split(".")))))
    PUBLISHED_DATA.write_text(json.dumps(runs, indent=1, ensure_ascii=False) + "\n")
    text = ("# tarnwick benchmarks\n\nThe sample runs of `bench/run.py --publish`, one section per "
            "Python version, each made by that version's interpreter (`python3.12 bench/run.py "
            "--publish`, then `python3.13 ...` and so on); bench/chart.png shows them all. The "
            "ratios of two versions differ with the interpreter's build as well as with its version: "
            "bench/README.md (*Across versions*) says which builds made the sample and what each "
            "gains. The "
            "floor of a header is the C floor (bench/floor.c): the dict built from the pairs' places "
            "given in advance, each value's escapes decoded from the header (the no-decode floor, "
            "handed the decoded text, is shown beside it); the floor of a long value is tarnwick's own parse of the plain value "
            "of its length. Ratios are the point: absolute times move with the machine and its "
            "load.\n\n## Summary\n\n" + summary(runs) + "\n\n" +
            "".join(f"<!-- section {k} -->\n{sections[k]}<!-- end {k} -->\n\n"
                    for k in runs if k in sections))
    PUBLISHED.write_text(text.rstrip() + "\n")
    machines = list(dict.fromkeys(r.get("machine") or machine() for r in runs.values()))
    title = " · ".join(["tarnwick vs peers", *(f"{r['python']} ({r['when']})" for r in runs.values()),
                        *machines])
    chart(runs, CHART, title)


# -- main -------------------------------------------------------------------------------------------

def main(args):
    import datetime
    import gc
    import importlib

    rounds = args.rounds or (7 if args.quick else 61)
    sample = args.sample or (0.002 if args.quick else 0.01)
    try:
        tw = importlib.import_module("tarnwick")
    except ImportError as e:
        print(f"tarnwick does not import ({e}); timing the peers only", file=sys.stderr)
        tw = None
    now = datetime.datetime.now(datetime.timezone.utc)
    head = (f"{now:%Y-%m-%d %H:%M} UTC · {interpreter()} · {machine()}")
    print(f"# tarnwick benchmarks\n\n{head}\n\n{versions()}\n"
          f"{rounds} interleaved rounds of about {sample * 1000:g} ms per contestant; "
          "median of the rounds; ratios are medians of the per-round ratios; ± is half the "
          "interquartile range of the rounds.\n", flush=True)

    workloads = all_workloads(tw, args.only)
    check_targets(workloads, args.only)
    blocks = []
    gc.collect()
    for w in workloads:
        time_interleaved(w.contestants, rounds, sample)
        blocks.append(table(w))
        print(blocks[-1] + "\n", flush=True)
    mem = None
    if not args.only or any("memory".startswith(o) for o in args.only):
        mem = memory_rows(tw)
        blocks.append(memory_table(mem))
        print(blocks[-1] + "\n", flush=True)

    if args.frameworks:
        import frameworks   # bench/frameworks.py
        blocks.append(frameworks.run(args.quick))
        print()

    verdicts = targets(workloads, mem, args.only)
    enforced = "enforced (--strict)" if args.strict else "read, not enforced"
    tlines = [f"### targets (set for CPython 3.12, this run {interpreter()}; {enforced})", "",
              "| target | measured | verdict |", "|---|---:|---|"]
    tlines += [f"| {t} | {m} | {v} |" for t, m, v in verdicts]
    blocks.append("\n".join(tlines))
    print(blocks[-1] + "\n")
    for t, m, v in verdicts:
        print(f"{v:12}  {t}  [{m}]")
    below = sum(v == BELOW for _, _, v in verdicts)
    verdict = (f"{sum(v == MET for _, _, v in verdicts)} targets met, {below} below target"
               + (" (a --quick run has few, short rounds)" if args.quick and below else ""))

    wrong = [(w, c) for w in workloads for c in w.contestants
             if c.kind == "tarnwick" and (c.check or c.error)]
    if mem:
        wrong += [(None, r) for r in mem if r[1] == "tarnwick" and r[3]]
    problems = []
    for w, c in wrong:
        if w is None:
            problems.append(f"- memory: {c[3]}")
        else:
            problems.append(f"- {w.title}, {w.case}: {c.error or 'wrong result: ' + c.check}")
    if problems:
        blocks.append("### tarnwick problems\n\n" + "\n".join(problems))
        print("\n" + blocks[-1])

    results = HERE / "results"
    results.mkdir(exist_ok=True)
    stem = results / f"{now:%Y-%m-%d-%H%M}"
    how = (f"{rounds} interleaved rounds of about {sample * 1000:g} ms per contestant; median of the "
           "rounds; ratios are medians of the per-round ratios; ± is half the interquartile range of "
           "the rounds, relative to the median.")
    text = (f"# tarnwick benchmarks\n\n{head}\n\n{versions()}\n\n{how} Ratios are the point: "
            "absolute times move with the machine and its load.\n\n" + "\n\n".join(blocks) + "\n")
    stem.with_suffix(".md").write_text(text)
    print(f"\nwrote {stem.with_suffix('.md').relative_to(ROOT)}")
    if not args.no_chart:
        title = f"tarnwick vs peers · {now:%Y-%m-%d} · {interpreter()} · {machine()}"
        if chart({version_key(): dict(python=interpreter(), workloads=record(workloads))},
                 stem.with_suffix(".png"), title):
            print(f"wrote {stem.with_suffix('.png').relative_to(ROOT)}")
    if args.publish:
        if args.quick:
            print("--publish ignored for a --quick run", file=sys.stderr)
        else:
            publish(f"## {interpreter()}\n\n{head}\n\n{versions()}\n\n{how}\n\n" +
                    "\n\n".join(blocks) + "\n", workloads, f"{now:%Y-%m-%d}")
            print("wrote bench/results.md, bench/results.json and bench/chart.png")
    # Timings are read by people: only a wrong tarnwick result fails the run, and with --strict
    # a target below its bound.
    failed = any(c.check for w, c in wrong if w is not None)
    print(f"\n{verdict}: " + ("exit 1, a wrong result" if failed else
                              "exit 1 (--strict)" if args.strict and below else "exit 0"))
    return 1 if failed or (args.strict and below) else 0


if __name__ == "__main__":
    ARGS = parse_args(sys.argv[1:])
    if os.environ.get(INNER) != "1":
        bootstrap(ARGS)
    sys.exit(main(ARGS))
