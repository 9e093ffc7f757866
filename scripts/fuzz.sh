#!/usr/bin/env bash
# Builds the fuzz targets with clang, replays the inputs kept in tests/fuzz/regressions through
# each, then fuzzes each for the given number of seconds. Prints one line per target: executions
# and findings; exits non-zero on any finding. libFuzzer's own corpus and artifacts stay in build/.
set -euo pipefail
seconds=${1:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRACER_FUZZ=ON -DTRACER_SANITIZE=address,undefined >/dev/null
cmake --build "$build" >/dev/null
status=0
regressions=("$top"/tests/fuzz/regressions/*)
for target in fuzz_decode fuzz_roundtrip fuzz_frames fuzz_telnet; do
  if ! "$build/tests/fuzz/$target" "${regressions[@]}" >"$build/$target.replay.log" 2>&1; then
    echo "fuzz: $target: a kept input fails again"
    grep -E "ERROR|SUMMARY|Running:" "$build/$target.replay.log" || true
    status=1
  else
    echo "fuzz: $target: ${#regressions[@]} kept inputs replayed, all pass"
  fi
  corpus="$build/corpus/$target" artifacts="$build/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  log="$build/$target.log"
  if "$build/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -max_len=4096 \
       -artifact_prefix="$artifacts" "$corpus" >"$log" 2>&1; then
    findings=0
  else
    findings=1
    status=1
  fi
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  echo "fuzz: $target: ${runs:-?} executions in ${seconds} s, $findings findings"
  [ "$findings" -eq 0 ] || { grep -E "ERROR|SUMMARY|Test unit written" "$log" || true; }
done
exit $status
