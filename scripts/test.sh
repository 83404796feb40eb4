#!/usr/bin/env bash
# The whole test run, as CI does it: installs what is missing, then builds and
# runs the suite four times, each in its own build directory: the normal
# build (against the stand-in engine), the probe built against the real PHP
# 5.6 with the suite that runs it in that PHP's servers (the engine itself is
# built once per machine by scripts/php56.sh, or taken from its cache),
# AddressSanitizer with UndefinedBehaviorSanitizer, and ThreadSanitizer. Every sanitizer report, from any process a test starts
# (standin-php, orvo-collector, forked workers), goes to a file under the
# build directory; one report fails the run even when the test around it
# passed.
#
# The probe's main process forks its workers while its own threads run, as
# a real server does: ThreadSanitizer is told to let such children start
# threads (die_after_fork=0). The leak checker cannot examine such children
# at all; the test helpers switch it off for the runs that load the probe.
#
#   bash scripts/test.sh [normal|php56|address|thread ...]   (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(normal php56 address thread)
jobs=${ORVO_TEST_JOBS:-2}
failed=()
summary=()

for kind in "${builds[@]}"; do
  case "$kind" in
    normal)  dir=build;      flags=() ;;
    php56)   dir=build-php56
             prefix=$(bash scripts/php56.sh)
             flags=(-DORVO_ENGINE=php56 "-DORVO_PHP_CONFIG=$prefix/bin/php-config") ;;
    address) dir=build-asan; flags=(-DORVO_SANITIZE=address -DORVO_BUILD_BENCH=OFF) ;;
    thread)  dir=build-tsan; flags=(-DORVO_SANITIZE=thread -DORVO_BUILD_BENCH=OFF) ;;
    *) echo "test.sh: unknown build '$kind' (normal, php56, address or thread)" >&2; exit 2 ;;
  esac
  echo "== $kind build in $dir"
  start=$SECONDS
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"

  reports="$PWD/$dir/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  status=0
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
  TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:die_after_fork=0" \
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure || status=$?

  if compgen -G "$reports/*" >/dev/null; then
    echo "== $kind build: sanitizer reports"
    for f in "$reports"/*; do echo "--- $f"; head -c 20000 "$f"; echo; done
    status=1
  fi
  echo "== $kind build: $([ $status -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s"
  if [ $status -ne 0 ]; then
    failed+=("$kind")
    # Only the end of a long run may be kept: say again, last, what failed.
    what=$(cat "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true)
    compgen -G "$reports/*" >/dev/null && what+=$'\n'"sanitizer reports: $(ls "$reports" | tr '\n' ' ')"
    summary+=("$kind: ${what:-no test named}")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  for line in "${summary[@]}"; do echo "test.sh: failed in $line" >&2; done
  echo "test.sh: failed builds: ${failed[*]}" >&2
  exit 1
fi
