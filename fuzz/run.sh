#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build for a bounded time, a few at once.
#   fuzz/run.sh BUILD_FOLDER SECONDS_PER_TARGET [TARGETS_AT_ONCE]
# Each target starts from its committed corpus (fuzz/corpus/<name>, read only) and keeps
# what it finds in BUILD_FOLDER/fuzz/work/<name>; a crash or a broken property leaves its
# input in BUILD_FOLDER/fuzz/work/artifacts and makes the script fail.
set -u
build=${1:?build folder}
seconds=${2:?seconds per target}
parallel=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
work="$build/fuzz/work"
mkdir -p "$work/artifacts"

run_one() {
  local name=$1
  mkdir -p "$work/$name"
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$name-" "$work/$name" "$here/corpus/$name" >"$work/$name.log" 2>&1
  local status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -n 1)
  local seeds
  seeds=$(find "$here/corpus/$name" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    printf '%-12s ok      %10s executions in %ss (%s seeds)\n' "$name" "${runs:-?}" "$seconds" "$seeds"
  else
    printf '%-12s FAILED  see %s\n' "$name" "$work/$name.log"
    grep -E 'property broken|ERROR:|SUMMARY|Test unit written' "$work/$name.log" | head -n 5 | sed 's/^/             /'
    return 1
  fi
}
export -f run_one
export build seconds here work

# The list is read once: a build may rewrite it meanwhile.
targets=$(cat "$build/fuzz/targets.txt")
if ! printf "%s\n" $targets | xargs -n 1 -P "$parallel" bash -c 'run_one "$0"'; then
  echo "fuzzing found a problem: inputs are in $work/artifacts" >&2
  exit 1
fi
