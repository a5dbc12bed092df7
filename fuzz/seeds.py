"""Writes the seed corpora: the header and value tables of the test suite
(every string argument of a parametrize table in tests/), plus a few
headers of our own around the scan limit.

    python fuzz/seeds.py OUTDIR
"""

import hashlib
import importlib.util
import os
import sys

import common

OWN = [
    "", "a=1", "a=1; b=2", 'a="x;y"; b=2', 'a="xyz"abc', '"a b"=1', "a=b=c", "a; b=2", ";;a=1;;",
    'a="', 'a="b; c=d', "=x", "a=é; b=Ω", "a=%41", "a%=1", "a=%E9", "a=%C3%A9", "a=%F0%9F%8D%AA",
    "a=%C3%  %A9", "a=%C3x", "a=%ED%A0%80", "a=%C0%AF", "a=%zz; b=2", 'a="x\\"y"', 'a=\\"x\\"',
    "a=b\\", "a=\\;b", "a\\=b=c", "n\\\\=1", '\\"a=1', '"\\"a"=1', 'a=1; \\"b=2', "a=\\012",
    "a=\\0o7", "a=\\1_2", "a=\\18", "%5C012", "\\\\012", "%  ", "% 4", "a=\ud800; b=\U0001F36A",
    "a=" + "v" * 4094, "a=" + "v" * 4093 + ";b=2", "a=" + " " * 5000 + "x", "a=1;" + " " * 5000 + "b=2",
]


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


def main(outdir):
    texts = OWN + harvest(os.path.join(os.path.dirname(common.HERE), "tests"))
    encoded = sorted({common.encode(t) for t in texts})
    write(os.path.join(outdir, "parse"), encoded)
    write(os.path.join(outdir, "unquote"), encoded)
    write(os.path.join(outdir, "differential"), [p + e for e in encoded for p in (b"\0", b"\1")])
    # The structured targets read their fields through FuzzedDataProvider:
    # any bytes are a valid input, so a few varied ones suffice.
    structured = [e for e in encoded if 4 <= len(e) <= 256]
    write(os.path.join(outdir, "render"), structured)
    write(os.path.join(outdir, "unpickle"), structured)
    print(f"seeds: {len(encoded)} texts")


if __name__ == "__main__":
    main(sys.argv[1])
