#!/usr/bin/env bash
# Usage: fuzz/run_fuzzers.sh <fuzz build> <seconds> <at once> <name>...
# Runs each fuzz target <name> for <seconds>, <at once> of them at a time
# (each is one process on one core), and prints each one's output whole
# when it ends. Each grows its working corpus under <build>/corpus/<name>,
# seeded from fuzz/corpus/<name> (which libFuzzer only reads); a failing
# input is saved as <build>/artifacts/<name>-crash-... Exits 1 when any
# target failed, after naming every one that did.
set -euo pipefail
build=$1
seconds=$2
at_once=$3
shift 3
mkdir -p "$build/artifacts" "$build/logs"
rm -f "$build"/logs/*.status

run_one() {
  local name=$1 corpus="$build/corpus/$1" seeds="fuzz/corpus/$1" log="$build/logs/$1.log"
  local status=0
  mkdir -p "$corpus"
  "$build/bin/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" \
    "$corpus" $(test -d "$seeds" && echo "$seeds") >"$log" 2>&1 || status=$?
  # One block per target, written at once, so that targets running side by
  # side do not interleave their lines.
  { echo "fuzz_$name: $seconds s, exit status $status"; cat "$log"; } | flock "$build/logs" cat
  echo "$status" >"$build/logs/$name.status"
  return $status
}
export -f run_one
export build seconds

failed=0
printf '%s\n' "$@" | xargs -P "$at_once" -I{} bash -c 'run_one "$1"' _ {} || failed=1
if [ "$failed" -ne 0 ]; then
  for name in "$@"; do
    if [ "$(cat "$build/logs/$name.status" 2>/dev/null)" != 0 ]; then
      echo "error: fuzz_$name failed; its input is under $build/artifacts/" >&2
    fi
  done
  exit 1
fi
