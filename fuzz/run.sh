#!/usr/bin/env bash
# Runs each fuzz target for a bounded time against tarnwick built with
# clang under ASan + UBSan and libFuzzer coverage counters (atheris).
#
#   fuzz/run.sh                   # 60 s per target (what CI runs)
#   fuzz/run.sh --seconds 3600    # the long run
#   fuzz/run.sh --seconds 600 parse differential
#   fuzz/run.sh werkzeug django   # the adapters' rules against the frameworks'
#
# The targets, with their input lengths, are declared in fuzz/seeds.py (TARGETS).
#
# Needs python3.12 and clang (apt-get install clang). Crashing inputs land in
# build/fuzz/artifacts/; the corpus grows in build/fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
targets=()
declared=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --seconds=*) seconds=${1#*=}; shift ;;
    -h|--help) sed -n 2,12p "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
py=${PYTHON312:-}
if [ -z "$py" ]; then
  if python3.12 -c '' 2>/dev/null; then py=$(command -v python3.12)
  else py=$(ls "$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"/versions/3.12*/bin/python3.12 | head -1)
  fi
fi
work=$PWD/build/fuzz
venv=$work/venv
mkdir -p "$work"
# Runs a command, showing its output without pip's index-location notices.
quiet() {
  local rc=0
  "$@" >"$work/step.log" 2>&1 || rc=$?
  grep -v "^WARNING: Location 'file" "$work/step.log" || true
  return "$rc"
}
if [ ! -x "$venv/bin/python" ]; then
  "$py" -m venv "$venv"
  quiet "$venv/bin/python" -m pip install -q --upgrade pip
  quiet "$venv/bin/python" -m pip install -q atheris pytest hypothesis
fi
# The frameworks whose parsers the adapters' native rules are checked against.
if ! "$venv/bin/python" -c 'import werkzeug, django, starlette' 2>/dev/null; then
  quiet "$venv/bin/python" -m pip install -q werkzeug django starlette
fi
# The targets and their input lengths are declared once, in fuzz/seeds.py.
listing=$("$venv/bin/python" fuzz/seeds.py --list)
declare -A max_len=()
while read -r name len; do max_len[$name]=$len; declared+=("$name"); done <<<"$listing"
[ ${#targets[@]} -gt 0 ] || targets=("${declared[@]}")
for t in "${targets[@]}"; do
  [ -n "${max_len[$t]:-}" ] || { echo "no fuzz target $t (there are: ${declared[*]})" >&2; exit 2; }
done
CC=clang CXX=clang++ quiet "$venv/bin/python" -m pip install -q --force-reinstall --no-deps . \
  -Cbuild-dir=build/fuzz/cmake -Ccmake.build-type=RelWithDebInfo \
  -Ccmake.define.TARNWICK_SANITIZE=ON -Ccmake.define.TARNWICK_FUZZ=ON

runtime=$("$venv/bin/python" -c 'import atheris, os; print(os.path.join(os.path.dirname(os.path.dirname(atheris.__file__)), "asan_with_fuzzer.so"))')
mkdir -p "$work/artifacts"
export LD_PRELOAD=$runtime PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$venv/bin/python" fuzz/seeds.py "$work/corpus"

failed=()
for t in "${targets[@]}"; do
  echo "== fuzz $t for ${seconds}s"
  if ! "$venv/bin/python" "fuzz/fuzz_$t.py" "$work/corpus/$t" \
      -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" \
      >"$work/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 60 "$work/$t.log"
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$work/$t.log" || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found failures in: ${failed[*]} (inputs in $work/artifacts)" >&2
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
