"""Instruction counts per call, by callgrind, for the benchmark workloads (see bench/profile.sh).

Timings on a shared machine wander by several per cent; callgrind's instruction counts repeat to
the instruction for the same binary and input. Each measurement runs the workload's statement
under callgrind twice, N times and 0 times, with everything else the same (start-up, input
generation, the one probe call of each contestant), and divides the difference by N. That gives
the instructions of one call, the timing loop's few included, for tarnwick and for the floor
alike, and, function by function (self cost), where they go.

    python bench/callgrind.py list
    python bench/callgrind.py measure parse-20 [--n 2000] [--who tarnwick|floor|LABEL] [--reuse]
    python bench/callgrind.py loop parse-20 tarnwick 2000     # the child that runs under valgrind
    python bench/callgrind.py names parse-real-60             # names of a second parse made anew
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import run  # noqa: E402 - the workloads are defined once, in run.py


def workloads(only=()):
    try:
        import tarnwick
    except ImportError:
        tarnwick = None
    return {w.key: w for w in run.all_workloads(tarnwick, only)}


def contestant(w, who):
    """By kind ("tarnwick", "floor": the C floor of a header, the plain value of a long value),
    by label, or "c-floor" for the C floor in any parse table."""
    if who == "c-floor":
        who = run.C_FLOOR
    for c in w.contestants:
        if c.kind == who or c.label == who:
            return c
    sys.exit(f"{w.key} has no contestant {who!r}: {[c.label for c in w.contestants]}")


def loop(key, who, n):
    import timeit
    c = contestant(workloads([key])[key], who)
    if c.error:
        sys.exit(f"{key}/{c.label}: {c.error}")
    timeit.Timer(c.stmt, globals=c.ns).timeit(n)


LINE = re.compile(r"^\s*([\d,]+)\s+(?:\(\s*[\d.]+%\)\s+)?(?:\*\s+)?(\S.*?)\s*$")


def annotate(path):
    """(total Ir, {function: self Ir}) from callgrind_annotate."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--auto=no", "--threshold=100", str(path)],
                         capture_output=True, text=True, check=True)
    costs = {}
    total = None
    listing = False     # inside the table of functions
    for line in out.stdout.splitlines():
        if "file:function" in line:
            listing = True
            continue
        m = LINE.match(line)
        if not m or not (listing or "PROGRAM TOTALS" in line):
            continue
        ir = int(m.group(1).replace(",", ""))
        name = m.group(2)
        if name.startswith("PROGRAM TOTALS"):
            total = ir
            continue
        name = re.sub(r"\s+\[[^\]]*\]$", "", name)     # drop the object file
        name = re.sub(r"\s+\([\d,]+x\)$", "", name)      # and the call count
        # and the source file: code inlined from a header is listed under the header's name,
        # so one function would otherwise show up in pieces
        name = re.sub(r"^[^\s:()]+\.(?:c|h|cpp|cc|S|s|inc):", "", re.sub(r"^[^:]*/", "", name))
        costs[name] = costs.get(name, 0) + ir
    return total, costs


def callgrind(key, who, n, out, reuse=False):
    path = out / f"callgrind.{key}.{who}.{n}.out"
    if reuse and path.exists():
        return path
    env = dict(os.environ, PYTHONHASHSEED="0")
    # The count is written at one width for every run: a longer command line
    # shifts the start-up's memory and can change its cost by millions of
    # instructions, which the subtraction would charge to the calls.
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={path}",
                    sys.executable, str(Path(__file__).resolve()), "loop", key, who, f"{n:09d}"],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def measure(key, who, n, out, top, runs):
    full, empty = runs[key, who, n].result(), runs[key, who, 0].result()
    t1, self1 = annotate(full)
    t0, self0 = annotate(empty)
    per_call = (t1 - t0) / n
    print(f"\n## {key} / {who}: {per_call:,.0f} instructions per call  ({full.name})")
    diff = {f: (self1.get(f, 0) - self0.get(f, 0)) / n for f in set(self1) | set(self0)}
    rows = sorted(((v, f) for f, v in diff.items() if v >= 0.5), reverse=True)[:top]
    print(f"\n{'Ir/call':>9}  {'share':>6}  function (self cost, inlined code included)")
    for v, f in rows:
        print(f"{v:9,.1f}  {v / per_call:6.1%}  {f}")
    if who == "tarnwick":
        own = sum(v for f, v in diff.items() if "tarnwick::" in f)
        print(f"{own:9,.1f}  {own / per_call:6.1%}  in all of tarnwick's own functions; the rest is the "
              "interpreter's, the C library's and the timing loop's")
    return per_call


def names(keys):
    """How many of the names that a second parse of the same header returns are not the first
    parse's objects: names made and hashed again on every call."""
    import tarnwick
    ws = workloads(keys)
    for key in keys:
        h = ws[key].contestants[0].ns["h"]
        first, second = list(tarnwick.parse(h)), list(tarnwick.parse(h))
        made = sum(a is not b for a, b in zip(first, second))
        print(f"{key}: {made} of {len(second)} names made again on the second parse")


def main(argv):
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("list")
    sub.add_parser("names").add_argument("keys", nargs="+")
    m = sub.add_parser("measure")
    m.add_argument("keys", nargs="+")
    m.add_argument("--n", type=int, default=2000)
    m.add_argument("--who", action="append",
                   help="tarnwick and floor (default), c-floor, or a contestant's label")
    m.add_argument("--out", type=Path, default=HERE / "results" / "profile")
    m.add_argument("--top", type=int, default=18)
    m.add_argument("--reuse", action="store_true",
                   help="analyse the callgrind files already in --out instead of running valgrind")
    lp = sub.add_parser("loop")
    lp.add_argument("key")
    lp.add_argument("who")
    lp.add_argument("n", type=int)
    a = p.parse_args(argv)
    if a.cmd == "list":
        for key, w in workloads().items():
            print(f"{key:18} {w.title}: {w.case}")
    elif a.cmd == "names":
        names(a.keys)
    elif a.cmd == "loop":
        loop(a.key, a.who, a.n)
    else:
        from concurrent.futures import ThreadPoolExecutor
        whos = a.who or ["tarnwick", "floor"]
        ws = workloads(a.keys)
        # A key names its workload; a key that names none stands for every key it begins.
        keys = [k for key in a.keys for k in ([key] if key in ws else [k for k in ws if k.startswith(key)])]
        missing = [key for key in a.keys if not any(k.startswith(key) for k in keys)]
        if missing:
            sys.exit(f"no workload {', '.join(missing)}: bench/callgrind.py list names them")
        a.keys = list(dict.fromkeys(keys))
        a.out.mkdir(parents=True, exist_ok=True)
        summary = []
        # Instruction counts don't care what else runs: every valgrind run at once.
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            runs = {(key, who, n): pool.submit(callgrind, key, who, n, a.out, a.reuse)
                    for key in a.keys for who in whos for n in (a.n, 0)}
            for key in a.keys:
                got = {who: measure(key, who, a.n, a.out, a.top, runs) for who in whos}
                summary.append((key, got))
        both = {"tarnwick", "floor"} <= set(whos)
        # A header's instructions per character compare headers of different lengths.
        chars = {key: len(ws[key].contestants[0].ns["h"]) for key in a.keys
                 if isinstance(ws[key].contestants[0].ns.get("h"), str)}
        print("\n## summary: instructions per call\n")
        print("| workload | " + " | ".join(whos) + (" | tarnwick ÷ floor" if both else "")
              + (" | chars | " + " | ".join(f"{w} per char" for w in whos) if chars else "") + " |")
        print("|---|" + "---:|" * (len(whos) + both + (1 + len(whos)) * bool(chars)))
        for key, got in summary:
            cells = " | ".join(f"{got[w]:,.0f}" for w in whos)
            if both:
                cells += f" | {got['tarnwick'] / got['floor']:.2f}"
            if chars:
                n = chars.get(key)
                cells += (f" | {n} | " + " | ".join(f"{got[w] / n:.2f}" for w in whos) if n
                          else " | —" + " | —" * len(whos))
            print(f"| {key} | {cells} |")


if __name__ == "__main__":
    main(sys.argv[1:])
