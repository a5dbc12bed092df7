"""The fuzz targets, declared once, and their seed corpora: the header and
value tables of the test suite (every string argument of a parametrize
table in tests/), plus a few headers of our own around the scan limit.

    python fuzz/seeds.py OUTDIR      # a corpus directory for each target
    python fuzz/seeds.py --list      # "name max_len" per target, for run.sh

A target is fuzz/fuzz_<name>.py plus its line in TARGETS.
"""

import hashlib
import importlib.util
import os
import sys
from typing import Callable, NamedTuple

import common

OWN = [
    "", "a=1", "a=1; b=2", 'a="x;y"; b=2', 'a="xyz"abc', '"a b"=1', "a=b=c", "a; b=2", ";;a=1;;",
    'a="', 'a="b; c=d', "=x", "a=é; b=Ω", "a=%41", "a%=1", "a=%E9", "a=%C3%A9", "a=%F0%9F%8D%AA",
    "a=%C3%  %A9", "a=%C3x", "a=%ED%A0%80", "a=%C0%AF", "a=%zz; b=2", 'a="x\\"y"', 'a=\\"x\\"',
    "a=b\\", "a=\\;b", "a\\=b=c", "n\\\\=1", '\\"a=1', '"\\"a"=1', 'a=1; \\"b=2', "a=\\012",
    "a=\\0o7", "a=\\1_2", "a=\\18", "%5C012", "\\\\012", "%  ", "% 4", "a=\ud800; b=\U0001F36A",
    "a=" + "v" * 4094, "a=" + "v" * 4093 + ";b=2", "a=" + " " * 5000 + "x", "a=1;" + " " * 5000 + "b=2",
]


# Values past each scratch size of the decoder (4,096 one-byte, 2,048
# two-byte, 1,024 four-byte characters), a long one-byte value that is
# decoded again four bytes wide, and 4,096 four-byte characters.
LONG_VALUES = [
    "x" * 5000 + "%41", "x" * 5000 + "%F0%9F%8D%AA", "\u20ac" * 2100 + "%41",
    "\U0001F36A" * 1100 + "%41", "\U0001F36A" * 4096 + "%41",
    # long runs of escapes, decoded in blocks, up to and across 4096 characters
    "%41" * 1400, "%C3%A9" * 700 + "%41", "%41" * 40 + "%  " + "%41" * 1300,
]

# The scan classifies 64 characters at a time: a value's first escape at each
# offset of a chunk, each character it acts on just before and after a
# chunk's edge, and the 4096-character scan limit inside the last chunk.
EDGES = (
    ["a=" + "v" * k + "%41" + "w" * 70 for k in range(64)]
    + ["a=" + "v" * k + "\\101" for k in range(60, 70)]
    + ["a=" + "v" * (62 + k) + c + "b=2" for k in range(-2, 3) for c in ';,="\\']
    + ["a=" + "%C3%A9" * 700, "a=" + "x" * 4030 + "%41" * 30, "a=" + "v" * 4060 + ";b=" + "%42" * 11]
    # a value of escapes in blocks that ends at the scan limit, and one past it
    + ["a=" + "%41" * 1364 + "%4", "a=" + "%41" * 1364 + ";b=1", "a=" + "%41" * 1400]
)


def harvest(tests_dir):
    """String arguments of the parametrize tables in the test modules."""
    found = []
    sys.path.insert(0, tests_dir)
    for fname in sorted(os.listdir(tests_dir)):
        if not (fname.startswith("test_") and fname.endswith(".py")):
            continue
        spec = importlib.util.spec_from_file_location(f"_seed_{fname[:-3]}", os.path.join(tests_dir, fname))
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except Exception as e:  # noqa: BLE001 - a module we cannot import adds no seeds
            print(f"seeds: skipped {fname}: {e!r}", file=sys.stderr)
            continue
        for obj in vars(module).values():
            for mark in getattr(obj, "pytestmark", []):
                if mark.name == "parametrize" and len(mark.args) > 1:
                    collect(mark.args[1], found)
    return found


def collect(values, out):
    if isinstance(values, str):
        out.append(values)
    elif isinstance(values, bytes):  # a header's bytes, as WSGI hands them on
        out.append(values.decode("latin-1"))
    elif isinstance(values, (list, tuple)):
        for v in values:
            collect(v, out)
    elif hasattr(values, "values"):  # pytest.param
        collect(getattr(values, "values"), out)


def write(directory, blobs):
    os.makedirs(directory, exist_ok=True)
    for blob in blobs:
        name = hashlib.sha1(blob).hexdigest()
        with open(os.path.join(directory, name), "wb") as f:
            f.write(blob)


def texts(encoded):
    return encoded


def values(encoded):
    return encoded + [common.encode(v) for v in LONG_VALUES]


def mode_bit(encoded):
    # The first byte picks what is compared: parse or unquote.
    return [p + e for e in encoded for p in (b"\0", b"\1")]


def structured(encoded):
    # These targets read their fields through FuzzedDataProvider: any bytes
    # are a valid input, so a few varied ones suffice.
    return [e for e in encoded if 4 <= len(e) <= 256]


class Target(NamedTuple):
    max_len: int                                    # libFuzzer's -max_len
    seeds: Callable[[list[bytes]], list[bytes]]     # the encoded texts -> this corpus


# Headers reach past the 4096-character scan limit; values reach 4,096
# four-byte characters, four bytes each as common.text() reads them; the
# rest stay short.
TARGETS = {
    "parse": Target(5200, texts),
    "unquote": Target(4 * 4096 + 64, values),
    "differential": Target(5200, mode_bit),
    # The frameworks' rules read any length; past the scan limit too.
    "werkzeug": Target(5200, texts),
    "django": Target(5200, texts),
    "render": Target(512, structured),
    "unpickle": Target(512, structured),
}


def check_targets():
    """Each fuzz_*.py has its line in TARGETS and each line its file."""
    files = {f[len("fuzz_"):-len(".py")] for f in os.listdir(common.HERE)
             if f.startswith("fuzz_") and f.endswith(".py")}
    if files != set(TARGETS):
        sys.exit(f"seeds: targets without a file: {sorted(set(TARGETS) - files)}; "
                 f"files without a line in TARGETS: {sorted(files - set(TARGETS))}")


def main(outdir):
    check_targets()
    texts_ = OWN + EDGES + harvest(os.path.join(os.path.dirname(common.HERE), "tests"))
    encoded = sorted({common.encode(t) for t in texts_})
    for name, target in TARGETS.items():
        write(os.path.join(outdir, name), target.seeds(encoded))
    print(f"seeds: {len(encoded)} texts")


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        check_targets()
        for name, target in TARGETS.items():
            print(name, target.max_len)
    else:
        main(sys.argv[1])
