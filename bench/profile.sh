#!/usr/bin/env bash
# Instruction counts per call (valgrind's callgrind) for tarnwick's hot paths and their floors.
#
#   bench/profile.sh                       # parse (plain and realistic), unquote and render
#   bench/profile.sh parse-long            # every long value against the plain value
#   bench/profile.sh parse-20 render-every # chosen workloads (bench/callgrind.py list names them)
#   N=5000 WHO="tarnwick floor" bench/profile.sh parse-4kb
#   WHO="tarnwick floor c-floor" bench/profile.sh parse-long   # the long values, the C floor too
#
# The floor of a header is the C floor (bench/floor.c, built by bench/run.py's import): the summary
# gives tarnwick's instructions over its own.
#
# Builds tarnwick optimised as for release, with debug symbols, into build/profile-3.X, and runs it
# from the bench venv (python3.12 bench/run.py --quick makes that venv). Raw callgrind files land
# in bench/results/profile/ for callgrind_annotate or kcachegrind.
set -euo pipefail
cd "$(dirname "$0")/.."
py=bench/.venv/bin/python
[ -x "$py" ] || { echo "no bench/.venv yet: run python3.12 bench/run.py --quick first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

# A build directory per Python version: the venv is made anew for another version, and a cached
# configuration would keep the old interpreter.
build=build/profile-$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
      -DPython_EXECUTABLE="$(readlink -f "$py")" >/dev/null
cmake --build "$build" >/dev/null

keys=("$@")
[ ${#keys[@]} -gt 0 ] || keys=(parse-1 parse-20 parse-4kb parse-real-20 parse-real-60 parse-real-4kb
                               unquote-plain unquote-percent unquote-octal
                               render-defaults render-every rfc822-naive)
who=()
for w in ${WHO:-tarnwick floor}; do who+=(--who "$w"); done
PYTHONPATH="$build" exec "$py" bench/callgrind.py measure --n "${N:-2000}" "${who[@]}" "${keys[@]}"
