#!/usr/bin/env bash
# Long fuzz runs: builds the `fuzz` preset, makes the seed corpora, then runs each target for
# EXECUTIONS executions (default 10 000 000) over its corpus, at low priority, FUZZ_JOBS targets
# at a time (default 2). Each target's log goes to build/fuzz/logs/TARGET.log, new inputs to
# build/fuzz/corpus/TARGET/, inputs that crash, hang or leak to build/fuzz/artifacts/. Prints
# one line per target: executions, executions per second, coverage, and the outcome.
#
# Usage: tools/fuzz.sh [TARGET|all] [EXECUTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
runs=${2:-10000000}
jobs=${FUZZ_JOBS:-2}
build=build/fuzz
# No allocation stacks: a quarter more executions a second, and a leak is still found (replay
# its artifact without this setting for the stacks).
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
"$build/tests/fuzz/fuzz_make_seeds" "$build/seeds"
mkdir -p "$build/logs" "$build/corpus" "$build/artifacts"

if [ "$target" = all ]; then
  targets=$(cut -d' ' -f1 "$build/fuzz_targets.txt")
else
  grep -q "^$target " "$build/fuzz_targets.txt" || { echo "no fuzz target $target" >&2; exit 2; }
  targets=$target
fi

run_one() {
  local name=$1 runs=$2 build=$3
  local maxlen
  maxlen=$(grep "^$name " "$build/fuzz_targets.txt" | cut -d' ' -f2)
  mkdir -p "$build/corpus/$name"
  local status=ok
  nice -n 19 "$build/tests/fuzz/fuzz_$name" -runs="$runs" -max_len="$maxlen" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/fuzz_$name-" \
    "$build/corpus/$name" "$build/seeds/$name" >"$build/logs/$name.log" 2>&1 || status=FAILED
  local log=$build/logs/$name.log
  local execs rate cov
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  printf '%-16s %s executions, %s exec/s, %s, %s\n' "$name" "${execs:-?}" "${rate:-?}" \
    "${cov:-?}" "$status"
  [ "$status" = ok ]
}
export -f run_one

echo "$targets" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$runs" "$build"
