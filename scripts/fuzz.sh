#!/usr/bin/env bash
# Runs one fuzz target for a given time:  scripts/fuzz.sh TARGET SECONDS
# TARGET is any fuzz/TARGET.cpp (event_encoder, collector_line,
# command_line, http_front, ...). Builds it with clang in build-fuzz/, grows
# a working corpus in build-fuzz/corpus/TARGET from the seeds in
# fuzz/corpus/TARGET, and keeps any input that fails in
# build-fuzz/findings/TARGET/. Prints the number of
# executions and of findings; exits non-zero when there are findings.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: $0 TARGET SECONDS" >&2; exit 2; }
target="${1#fuzz_}"
seconds="$2"
[ -f "fuzz/$target.cpp" ] || { echo "no fuzz target fuzz/$target.cpp" >&2; exit 2; }

cxx="${ORVO_FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}"
cc="${ORVO_FUZZ_CC:-$(command -v clang-14 || command -v clang)}"
cmake -S . -B build-fuzz -DORVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build build-fuzz -j2 --target "fuzz_$target" >/dev/null

corpus="build-fuzz/corpus/$target"
findings="build-fuzz/findings/$target"
mkdir -p "$corpus" "$findings"
log="build-fuzz/fuzz_$target.log"
set +e
"build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
  -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1
status=$?
set -e
executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
found=$(find "$findings" -type f | wc -l)
echo "target:     $target"
echo "time:       $seconds s"
echo "executions: ${executions:-unknown}"
echo "corpus:     $(find "$corpus" -type f | wc -l) inputs"
echo "findings:   $found (in $findings)"
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
  echo "--- end of $log ---"
  tail -40 "$log"
  exit 1
fi
