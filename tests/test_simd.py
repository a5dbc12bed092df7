"""The forms of the 64-byte classifier and of find_first (src/module/marks.h), and the
decoder's escape search and wide forms (src/module/escapes.h), against byte-at-a-time and
escape-at-a-time references, in tests/simd/marks_check.cpp: built for this machine, with the
portable forms only, and cross-built for aarch64 and run under qemu, which checks the NEON
forms."""

import os
import platform
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")
CHECK = os.path.join(HERE, "simd", "marks_check.cpp")
FLAGS = ["-std=c++20", "-O3", "-Wall", "-Wextra", "-Werror", "-fno-exceptions", "-fno-rtti"]

# The vector forms that this machine's build has (every x86-64 CPU that CI runs on has SSSE3).
NATIVE_FORMS = {"x86_64": "sse2 ssse3-decoding", "AMD64": "sse2 ssse3-decoding",
                "aarch64": "neon", "arm64": "neon"}.get(platform.machine(), "word")
# (case, compiler, extra flags, runner, the forms that must have been checked)
TARGETS = [
    ("native", os.environ.get("CXX", "c++"), [], None, NATIVE_FORMS),
    ("portable", os.environ.get("CXX", "c++"), ["-DTARNWICK_PORTABLE"], None, "word"),
    ("aarch64", "aarch64-linux-gnu-g++", ["-static"], "qemu-aarch64", "neon"),
]


@pytest.mark.parametrize("compiler, flags, runner, forms",
                         [t[1:] for t in TARGETS], ids=[t[0] for t in TARGETS])
def test_marks_forms_agree(tmp_path, compiler, flags, runner, forms):
    if not os.path.exists(os.path.join(SRC, "module", "marks.h")):
        pytest.skip("the source tree is not beside the tests")
    needed = [compiler] + ([runner] if runner else [])
    missing = [tool for tool in needed if not shutil.which(tool)]
    if missing:
        pytest.skip(f"needs {' and '.join(missing)} on PATH")
    program = tmp_path / "marks_check"
    subprocess.run([compiler, *FLAGS, *flags, "-I", SRC, CHECK, "-o", str(program)], check=True)
    proc = subprocess.run(([runner] if runner else []) + [str(program)], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert set(forms.split()) <= set(proc.stdout.split()), proc.stdout
