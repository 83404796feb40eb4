#!/usr/bin/env bash
# The cost of one PHP user call in the real PHP 5.6 interpreter, without any
# extension and under each per-call hook: the probe loaded and paused, the
# probe tracing into orvo-collector, and xhprof (the usual yardstick for a
# per-call hook) profiling.
#
# bench/php56/calls.php times a loop of nested user calls (l1 calls l2 ...
# calls l10; nothing else runs in the loop) with microtime(). Each run is one
# php-cgi process with its own ini file, run as `php-cgi -q -T 2`: the first
# request is a short warm-up that leaves the probe time to hear the
# collector's "pause" (the probe reads whether it is paused when a request
# starts, and the collector's command may come after the first one has),
# the second runs the timed loop. One timed request per process, not many,
# so that the process-wide figures (wall and CPU time, the probe's event
# accounting, the lines recorded) belong to that loop alone. xhprof runs
# with xhprof_enable()'s default flags (wall time only) and, as it does,
# binds the process to one CPU. The modes are run in interleaved rounds
# (bare, paused, tracing, xhprof, bare, ...), so a change in the machine's
# load falls on all of them alike; every figure is the median of its rounds.
#
#   bench/php56_calls.sh [PROBE_BUILD_DIR] [ROUNDS] [CALLS]
#
# PROBE_BUILD_DIR (default build-php56 in the project) holds orvo_php_agent.so
# built against this engine (-DORVO_ENGINE=php56) and orvo-collector; ROUNDS
# defaults to 5, CALLS (user calls in the timed loop, a multiple of 10) to
# 1000000. The engine comes from scripts/php56.sh (built once per machine),
# xhprof is built here once per machine from the vendor folder's
# xhprof-php5.tar.xz, with the engine's phpize, beside the engine.
#
# Reading the figures:
#   - "in the loop" is the interpreter's own share: the time from the loop's
#     start to its end over the calls made, the hook's work on the
#     interpreter's thread included, and, on this machine's two cores, what
#     the probe's sending thread and the collector take from it.
#     "added" is that less the bare run's, "ratio" the two's quotient.
#   - "on CPU" is the part of the loop's time that the interpreter's thread
#     spent running, "waiting" the part it spent ready to run while another
#     thread had the CPU (the kernel's scheduler statistics for the thread,
#     read before and after the loop): what a per-call hook costs the
#     interpreter itself, and what the threads beside it (the probe's
#     sending thread, the collector) took from it on this machine's cores.
#     Neither counts time the thread lost without the kernel seeing it (on
#     a virtual machine, its host running something else).
#   - "process" is the whole php-cgi run, from its start to its exit (module
#     start, warm-up, the loop, and the probe draining its queue to the
#     collector at shutdown), and "CPU" its user + system time, every thread
#     of it included; both are given per timed call, as added over the bare
#     run's (the fixed costs, process start and the warm-up's pause, fall
#     out). The collector's own CPU time is given apart.
#   - for tracing, the lines the collector recorded (2 per traced call, the
#     warm-up's included, 2 per request for the page itself, and 2 opening
#     lines) and the probe's "event accounting" line from its log. The probe
#     drops events rather than wait for its sending thread: when its queue
#     is full (the thread fell behind, on a busy machine) and what is still
#     queued when its wait at exit ends. A dropped event costs less than a
#     sent one, so such a run's figures are too low. The rounds that
#     dropped are named, and "tracing, 0 drops" is the median of the others.
#   - for paused, the events the probe produced: 0 when the timed request
#     really was paused.
#   - the tracing runs raise the queue's maximum to hold every event of the
#     run (up to the setting's own bound, 3000001 events: room for 1.5
#     million calls) and the wait at exit to send them all. This loop makes
#     calls faster than one core can encode, send, receive and record their
#     events, and on two cores the interpreter has the other one: at the
#     default maximum (700001 events) the queue fills and about a third of
#     the events are dropped, which makes the loop look cheaper than it is.
#     With the room, nothing is dropped and the loop pays for what a backlog
#     costs (the queue's fresh memory, written once); the sending finishes
#     after the loop, within the process's wall time.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-php56}
rounds=${2:-5}
calls=${3:-1000000}
say() { echo "php56_calls: $*" >&2; }
fail() { say "$*"; exit 1; }

[[ $rounds =~ ^[1-9][0-9]*$ ]] || fail "ROUNDS must be a positive number, not '$rounds'"
[[ $calls =~ ^[1-9][0-9]*0$ ]] || fail "CALLS must be a positive multiple of 10, not '$calls'"
[ -d "$build" ] || fail "no probe build directory $build (configure one with -DORVO_ENGINE=php56)"
build=$(cd "$build" && pwd)
module=$build/orvo_php_agent.so
collector=$build/orvo-collector
script=$root/bench/php56/calls.php
[ -f "$module" ] || fail "no $module (build the orvo_php_agent target)"
[ -x "$collector" ] || fail "no $collector (build the orvo-collector target)"
[ -f "$script" ] || fail "no $script"

# The engine: built once per machine, reused after.
prefix=$(bash "$root/scripts/php56.sh") || fail "scripts/php56.sh could not provide the engine"
cgi=$prefix/bin/php-cgi
[ -x "$cgi" ] || fail "no $cgi in the engine's prefix"
"$prefix/bin/php" -n -d "extension=$module" -r 'exit(extension_loaded("orvo_php_agent") ? 0 : 1);' \
  >/dev/null 2>&1 || fail "$module does not load into $prefix/bin/php (built against another engine?)"

# xhprof: built with the engine's phpize, into a directory beside the engine
# keyed by the archive's hash, the recipe and the engine, once; a build that
# fails leaves only its logs.
build_xhprof() {
  local vendor=${ORVO_VENDOR_DIR:-} d
  if [ -z "$vendor" ]; then
    for d in "$root/../shared/vendor" /work/shared/vendor; do
      [ -f "$d/xhprof-php5.tar.xz" ] && { vendor=$(cd "$d" && pwd); break; }
    done
  fi
  local archive=$vendor/xhprof-php5.tar.xz
  if [ -z "$vendor" ] || [ ! -f "$archive" ]; then
    say "the xhprof archive xhprof-php5.tar.xz was not found (looked in ORVO_VENDOR_DIR, ../shared/vendor and /work/shared/vendor)"
    return 1
  fi
  local recipe="1 phpize; configure --enable-xhprof --with-php-config; make"
  local key
  key=$( (sha256sum <"$archive" | cut -c1-64; echo "$recipe") | sha256sum | cut -c1-16)
  xhprof_dir=$prefix/xhprof-$key
  [ -f "$xhprof_dir/.complete" ] && { say "reusing xhprof built in $xhprof_dir"; return 0; }

  command -v autoconf >/dev/null || {
    say "installing autoconf (phpize needs it)"
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends autoconf >/dev/null
  }
  exec 8>"$prefix/.lock-xhprof-$key"
  flock 8
  [ -f "$xhprof_dir/.complete" ] && { exec 8>&-; return 0; }
  local src=$prefix/xhprof-build-$key logs=$prefix/xhprof-logs-$key
  rm -rf "$src" "$xhprof_dir" "$logs"
  mkdir -p "$src" "$logs"
  say "building xhprof into $xhprof_dir (once per machine)"
  # xstep NAME COMMAND...: one step, its output in its own log, named with
  # its log when it fails.
  xstep() {
    local name=$1; shift
    say "xhprof: $name (log: $logs/$name.log)"
    if ! (cd "$src/extension" && "$@") >"$logs/$name.log" 2>&1; then
      say "xhprof: step '$name' failed; the last lines of $logs/$name.log:"
      tail -n 25 "$logs/$name.log" >&2
      return 1
    fi
  }
  tar -xJf "$archive" -C "$src" || { say "cannot extract $archive"; return 1; }
  [ -f "$src/extension/config.m4" ] || { say "$archive has no extension/config.m4"; return 1; }
  xstep phpize "$prefix/bin/phpize" || return 1
  xstep configure ./configure --enable-xhprof --with-php-config="$prefix/bin/php-config" || return 1
  xstep compile make -j"$(nproc)" || return 1
  mkdir -p "$xhprof_dir"
  cp "$src/extension/modules/xhprof.so" "$xhprof_dir/xhprof.so"
  xstep check "$prefix/bin/php" -n -d "extension=$xhprof_dir/xhprof.so" \
    -r 'exit(function_exists("xhprof_enable") ? 0 : 1);' || { rm -rf "$xhprof_dir"; return 1; }
  touch "$xhprof_dir/.complete"
  rm -rf "$src"
  exec 8>&-
}
build_xhprof || fail "xhprof could not be built"
xhprof=$xhprof_dir/xhprof.so

work=$(mktemp -d /tmp/php56_calls.XXXXXX)
collector_pid=
cleanup() {
  if [ -n "$collector_pid" ]; then
    kill -TERM "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
  fi
  # A php-cgi interrupted mid-run (Ctrl-C reaches it too) ended without its
  # module shutdown, which removes the shared memory segments it made.
  local log pid
  for log in "$work"/run/log/orvo_php_agent_*.log; do
    [ -f "$log" ] || continue
    pid=${log##*_}
    pid=$((10#${pid%.log}))
    kill -0 "$pid" 2>/dev/null || rm -f /dev/shm/*SHMSeg_"$pid"
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

modes=(bare paused tracing xhprof)
outer=$((calls / 10))

# Starts the collector (its arguments go to it) recording into $1 and sets
# collector_pid and collector_port.
start_collector() {
  local out=$1; shift
  "$collector" --port 0 --out "$out" "$@" </dev/null >"$run/collector.stdout" 2>&1 &
  collector_pid=$!
  collector_port=
  for _ in $(seq 1 200); do
    collector_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$run/collector.stdout")
    [ -n "$collector_port" ] && return 0
    kill -0 "$collector_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$run/collector.stdout" >&2
  fail "the collector did not start"
}

# CPU seconds (user + system) a live process has used so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

# One php-cgi run of mode $1. Appends its figures to $work/<mode>.<figure>.
run_once() {
  local mode=$1
  run=$work/run
  rm -rf "$run"
  mkdir -p "$run/log"
  local ini=$run/php.ini
  printf 'date.timezone = UTC\nerror_reporting = E_ALL\ndisplay_errors = 1\nhtml_errors = 0\n' >"$ini"
  case $mode in
    paused | tracing)
      if [ "$mode" = paused ]; then
        start_collector "$run/recording.jsonl" --on-connect '{"op":"pause"}'
      else
        start_collector "$run/recording.jsonl"
      fi
      # logLevel 2 (info) for the event accounting line at shutdown.
      printf 'extension = %s\norvo_php_agent.logdir = %s\norvo_php_agent.collectorPort = %s\norvo_php_agent.logLevel = 2\n' \
        "$module" "$run/log" "$collector_port" >>"$ini"
      # Room for every event of the run, and time to send them at exit (see
      # "Reading the figures").
      [ "$mode" = tracing ] && printf 'orvo_php_agent.dataQueueMaximumCapacity = %d\norvo_php_agent.threadExitWaitTime = 60\n' \
        "$((2 * calls + 10000 > 3000001 ? 3000001 : 2 * calls + 10000))" >>"$ini"
      ;;
    xhprof) printf 'extension = %s\n' "$xhprof" >>"$ini" ;;
  esac

  local collector_cpu0=0
  [ -n "$collector_pid" ] && collector_cpu0=$(cpu_seconds "$collector_pid")
  local status=0
  TIMEFORMAT='%3R %3U %3S'
  { time (cd "$run" && env -i PATH="$PATH" ORVO_BENCH_OUTER="$outer" ORVO_BENCH_MARKER="$run/warmed-up" \
      timeout -k 5 600 "$cgi" -c "$ini" -q -T 2 "$script" >"$run/stdout" 2>"$run/stderr"); } 2>"$run/time" ||
    status=$?
  if [ "$status" -ne 0 ] || ! grep -q '^timed calls' "$run/stdout"; then
    say "php-cgi ($mode) failed (status $status):"
    cat "$run/stdout" "$run/stderr" >&2
    [ -d "$run/log" ] && cat "$run/log"/* >&2 2>/dev/null
    exit 1
  fi
  sed -n 's/^timed calls [0-9]* ns_per_call \([0-9.]*\)$/\1/p' "$run/stdout" >>"$work/$mode.loop"
  sed -n 's/^timed calls [0-9]* on_cpu_ns_per_call \([0-9.]*\) .*$/\1/p' "$run/stdout" >>"$work/$mode.oncpu"
  sed -n 's/^timed calls [0-9]* .*waiting_ns_per_call \([0-9.]*\)$/\1/p' "$run/stdout" >>"$work/$mode.waiting"
  read -r wall user sys <"$run/time"
  echo "$wall" >>"$work/$mode.wall"
  awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }' >>"$work/$mode.cpu"

  if [ -n "$collector_pid" ]; then
    # The collector writes what it received at once when idle, within
    # 100 ms under a steady stream; SIGTERM flushes it either way.
    awk -v a="$(cpu_seconds "$collector_pid")" -v b="$collector_cpu0" 'BEGIN { print a - b }' \
      >>"$work/$mode.collector_cpu"
    kill -TERM "$collector_pid"
    wait "$collector_pid" || true
    collector_pid=
    local lines accounting produced warmup expected
    lines=$(wc -l <"$run/recording.jsonl")
    # Removed at once, its pages are dropped rather than written out to disk
    # during the runs that follow.
    rm -f "$run/recording.jsonl"
    accounting=$(grep -h -o 'event accounting: .*' "$run/log"/* 2>/dev/null | tail -n 1 || true)
    [ -n "$accounting" ] || accounting="(no event accounting line in the probe's log)"
    produced=$(echo "$accounting" | sed -n 's/.*produced \([0-9]*\).*/\1/p')
    warmup=$(sed -n 's/^warmup calls \([0-9]*\)$/\1/p' "$run/stdout")
    # Traced, a run makes 2 events per call of both requests and 2 per
    # request for the page itself; the collector adds the 2 connections'
    # opening lines.
    expected=$((2 * (calls + warmup + 2)))
    if [ "$mode" = tracing ]; then
      printf '  round %d: %d lines recorded (expected %d); %s\n' "$round" "$lines" "$((expected + 2))" \
        "$accounting" >>"$work/tracing.notes"
      # A run that dropped events did less than trace every call.
      if echo "$accounting" | grep -q 'dropped 0 '; then
        tail -n 1 "$work/tracing.loop" >>"$work/tracing.loop_whole"
      else
        echo "$round" >>"$work/tracing.dropping"
      fi
    else
      printf '  round %d: %d lines recorded; %s\n' "$round" "$lines" "$accounting" >>"$work/paused.notes"
      # More events than the warm-up can make: the timed request was traced.
      [ -n "$produced" ] && [ "$produced" -le $((2 * (warmup + 1))) ] || echo "$round" >>"$work/paused.traced"
    fi
  fi
}

say "$calls user calls per timed request, $rounds rounds of ${modes[*]}"
started=$SECONDS
for round in $(seq 1 "$rounds"); do
  for mode in "${modes[@]}"; do
    run_once "$mode"
  done
  say "round $round of $rounds done ($((SECONDS - started)) s)"
done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for mode in "${modes[@]}"; do
  for figure in loop wall cpu; do
    printf -v "${figure}_$mode" '%s' "$(median "$work/$mode.$figure")"
  done
done

echo "PHP $("$prefix/bin/php" -n -r 'echo PHP_VERSION;') php-cgi -T 2, $calls nested user calls in the timed request," \
  "median of $rounds interleaved rounds"
echo "                  ---------- in the loop ----------   --------- whole php-cgi process ---------"
echo "mode               ns/call   added ns/call   ratio     wall s  added ns/call    CPU s  added ns/call"
for mode in "${modes[@]}"; do
  l=loop_$mode w=wall_$mode c=cpu_$mode
  awk -v mode="$mode" -v l="${!l}" -v w="${!w}" -v c="${!c}" -v bl="$loop_bare" -v bw="$wall_bare" \
    -v bc="$cpu_bare" -v n="$calls" 'BEGIN {
      printf "%-14s %10.1f %+15.1f %7.2f %10.3f %+14.1f %8.3f %+14.1f\n", mode, l, l - bl, l / bl,
        w, (w - bw) / n * 1e9, c, (c - bc) / n * 1e9 }'
done

if [ -s "$work/bare.oncpu" ]; then
  echo "in the loop, the interpreter's thread on a CPU and waiting for one (its scheduler statistics):"
  echo "mode            on CPU ns/call   added ns/call   waiting ns/call"
  oncpu_bare=$(median "$work/bare.oncpu")
  for mode in "${modes[@]}"; do
    [ -s "$work/$mode.oncpu" ] || continue
    awk -v mode="$mode" -v o="$(median "$work/$mode.oncpu")" -v w="$(median "$work/$mode.waiting")" \
      -v bo="$oncpu_bare" 'BEGIN { printf "%-14s %15.1f %+15.1f %17.1f\n", mode, o, o - bo, w }'
  done
fi
if [ -f "$work/tracing.dropping" ]; then
  echo "the probe dropped events in tracing round(s) $(tr '\n' ' ' <"$work/tracing.dropping")(below): a dropped"
  echo "event costs less than a sent one, so the tracing figures above are too low."
  if [ -f "$work/tracing.loop_whole" ]; then
    awk -v l="$(median "$work/tracing.loop_whole")" -v bl="$loop_bare" -v k="$(wc -l <"$work/tracing.loop_whole")" \
      'BEGIN { printf "%-16s%9.1f %+15.1f %7.2f   (in the loop, median of the %d round(s) without drops)\n",
        "tracing, 0 drops", l, l - bl, l / bl, k }'
  fi
fi
echo "in the loop, ns/call by round:"
for mode in "${modes[@]}"; do
  printf '  %-12s %s\n' "$mode" "$(tr '\n' ' ' <"$work/$mode.loop")"
done

echo "tracing, by round: the lines the collector recorded and the probe's event accounting"
cat "$work/tracing.notes"
collector_cpu=$(median "$work/tracing.collector_cpu")
awk -v s="$collector_cpu" -v n="$calls" \
  'BEGIN { printf "  the collector'"'"'s CPU time: %.3f s (%.1f ns per timed call), median\n", s, s / n * 1e9 }'
echo "paused, by round: the same (produced 0: the warm-up was paused too)"
cat "$work/paused.notes"
if [ -f "$work/paused.traced" ]; then
  say "WARNING: the timed request of round(s) $(tr '\n' ' ' <"$work/paused.traced")was traced, not paused:" \
    "the paused figures are not a paused probe's"
fi
say "done in $((SECONDS - started)) s"
