#!/usr/bin/env bash
# tests/fuzz/run.sh SECONDS [TARGET...]
#
# Runs the libFuzzer targets (frames, messages, lookup, csv, opening; all when none is
# named) for SECONDS each, starting from the seed corpus in
# tests/fuzz/corpus/TARGET. New inputs go to a work corpus beside the
# binaries (ETIKON_FUZZ_BUILD, default build/tests/fuzz/build), never into
# the seeds. A crash, a leak or undefined behaviour fails the run and leaves
# the input as crash-* in the current directory; the last lines of each
# run's statistics (executions, coverage) are printed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:?usage: run.sh SECONDS [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(frames messages lookup csv opening)
build=${ETIKON_FUZZ_BUILD:-$root/build/tests/fuzz/build}
status=0
for t in "${targets[@]}"; do
  bin=$build/fuzz_$t
  [ -x "$bin" ] || { echo "no $bin: build first (scripts/build.sh)" >&2; exit 1; }
  work=$build/corpus-$t
  mkdir -p "$work"
  log=$(mktemp)
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=70000 \
            -print_final_stats=1 "$work" "$here/corpus/$t" >"$log" 2>&1; then
    echo "fuzz_$t: $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') inputs in ${seconds} s," \
         "corpus $(ls "$work" | wc -l) + $(ls "$here/corpus/$t" | wc -l) seeds," \
         "$(grep -oE 'cov: [0-9]+' "$log" | tail -1)"
  else
    status=1
    echo "fuzz_$t FAILED:" >&2
    tail -60 "$log" >&2
  fi
  rm -f "$log"
done
exit $status
