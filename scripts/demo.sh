#!/usr/bin/env bash
# The demo: what the probe does, with one command. It sets up and builds as
# scripts/build.sh does, starts orvo-collector on a free local port, serves
# the demo shop (examples/shop) with standin-php and the probe, sends real
# HTTP requests over the shop's pages, stops both, and shows what the
# collector recorded: a summary, one request's call tree, and the files it
# wrote (HTML report, Chrome trace, OTLP spans).
#
#   bash scripts/demo.sh [--requests N] [--workers N] [--keep-running]
#                        [--shop-port P] [--out DIR] [--no-build] [--build-dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

requests=300
workers=2
keep=0
build=1
build_dir=build
out=""
shop_port=0

usage() {
  cat <<'TXT'
usage: bash scripts/demo.sh [options]
  --requests N     requests to send over the shop's pages (default 300)
  --workers N      prefork workers serving the shop (default 2, at most 64)
  --keep-running   after the requests, keep the shop and the collector running
                   so the shop can be browsed; Ctrl-C stops both and shows the result
  --shop-port P    the shop's port on 127.0.0.1 (default: any free one)
  --out DIR        where the recording, logs and reports go (default BUILD/demo)
  --no-build       use the binaries already built in the build directory
  --build-dir DIR  the build directory (default build)
TXT
}

number() { [[ "$2" =~ ^[0-9]+$ ]] || { echo "demo.sh: $1 needs a number, got '$2'" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
  case "$1" in
    --requests) number "$1" "${2-}"; requests=$2; shift 2 ;;
    --workers) number "$1" "${2-}"; workers=$2; shift 2 ;;
    --shop-port) number "$1" "${2-}"; shop_port=$2; shift 2 ;;
    --keep-running) keep=1; shift ;;
    --no-build) build=0; shift ;;
    --build-dir) build_dir=${2:?--build-dir needs a directory}; shift 2 ;;
    --out) out=${2:?--out needs a directory}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
if [ "$requests" -lt 1 ]; then
  echo "demo.sh: --requests must be at least 1" >&2
  exit 2
fi
if [ "$workers" -lt 1 ] || [ "$workers" -gt 64 ]; then
  echo "demo.sh: --workers must be 1 to 64" >&2
  exit 2
fi
build_dir=$(cd "$root" && mkdir -p "$build_dir" && cd "$build_dir" && pwd)
out=${out:-$build_dir/demo}

if [ "$build" = 1 ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" --target orvo_php_agent standin-php orvo-collector
fi
collector_bin=$build_dir/orvo-collector
standin_bin=$build_dir/standin-php
module=$build_dir/orvo_php_agent.so
for f in "$collector_bin" "$standin_bin" "$module"; do
  [ -e "$f" ] || { echo "demo.sh: $f is missing; run without --no-build" >&2; exit 1; }
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
# Only what an earlier run left here goes: the directory may hold more.
for f in logs statuses recording.jsonl report.html trace.json otlp.json view.txt fatal.txt php.ini shop.json \
  shop.out shop.err collector.in collector.out collector.err; do
  rm -rf "${out:?}/$f"
done
mkdir -p "$out/logs" "$out/statuses"
recording=$out/recording.jsonl
started=$SECONDS

collector_pid=""
shop_pid=""

# Polls `condition` every 50 ms for at most `seconds`.
wait_until() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

gone() { ! kill -0 "$1" 2>/dev/null; }

# Sends SIGTERM and waits at most `seconds` for the process to end; then
# kills it (with its process group when `group` is set).
stop_process() {
  local pid=$1 seconds=$2 group=${3-}
  kill -TERM "$pid" 2>/dev/null || true
  if ! wait_until "$seconds" gone "$pid"; then
    echo "demo.sh: process $pid did not stop within $seconds s after SIGTERM; killed" >&2
    if [ -n "$group" ]; then kill -KILL -- "-$pid" 2>/dev/null || true; else kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  local status=0
  wait "$pid" 2>/dev/null || status=$?
  return $status
}

# Whatever happens, nothing this script started outlives it.
lanes=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${lanes[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$shop_pid" ]; then stop_process "$shop_pid" 10 group || true; fi
  if [ -n "$collector_pid" ]; then stop_process "$collector_pid" 5 || true; fi
  remove_segments
}
trap cleanup EXIT

# The probe's shared segments outlive the server by design (a restarted
# server takes them over); a demo leaves none behind.
family_pid=""
remove_segments() {
  [ -n "$family_pid" ] || return 0
  local suffix
  suffix=$(printf '%05u' "$family_pid")
  rm -f "/dev/shm/APMPhpSharedDataSHMSeg_$suffix" "/dev/shm/APMPhpBlacklistSHMSeg_$suffix"
}

# ---- the collector, on a free port. Its standard input stays open (fd 3):
# lines written there go to the probe's command connection. It and the shop
# run in sessions of their own, so that a Ctrl-C at the terminal reaches
# this script alone, which then stops them in order.
mkfifo "$out/collector.in"
setsid "$collector_bin" --port 0 --out "$recording" --summary <"$out/collector.in" >"$out/collector.out" 2>"$out/collector.err" &
collector_pid=$!
exec 3>"$out/collector.in"
listening() { grep -q '^listening on ' "$out/collector.out" 2>/dev/null; }
if ! wait_until 10 listening; then
  echo "demo.sh: orvo-collector did not start:" >&2
  cat "$out/collector.err" >&2
  exit 1
fi
collector_port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$out/collector.out" | head -1)

# ---- the shop: its php.ini with the lines of this run added, and its
# scenario with the number of workers asked for.
{
  cat examples/shop/php.ini
  echo
  echo "; added by scripts/demo.sh for this run"
  echo "extension = $module"
  echo "orvo_php_agent.collectorPort = $collector_port"
  echo "orvo_php_agent.logdir = $out/logs"
} >"$out/php.ini"
sed "s/^  \"workers\": [0-9]*,/  \"workers\": $workers,/" examples/shop/shop.json >"$out/shop.json"

setsid "$standin_bin" -c "$out/php.ini" --serve "127.0.0.1:$shop_port" "$out/shop.json" \
  >"$out/shop.out" 2>"$out/shop.err" &
shop_pid=$!
family_pid=$shop_pid
shop_up() { grep -q 'standin-php: listening on ' "$out/shop.err" 2>/dev/null; }
if ! wait_until 20 shop_up; then
  echo "demo.sh: standin-php did not start serving:" >&2
  cat "$out/shop.err" >&2
  exit 1
fi
shop_addr=$(sed -n 's/^standin-php: listening on \(.*\)$/\1/p' "$out/shop.err" | head -1)

# The probe traces once the collector steers it: its command connection is
# up and has answered a "speak".
recorded() { grep -q "$1" "$recording" 2>/dev/null; }
if ! wait_until 20 recorded '"op":"commandConn"'; then
  echo "demo.sh: the probe did not connect to the collector; its log:" >&2
  tail -n 20 "$out"/logs/* >&2 2>/dev/null || true
  exit 1
fi
echo '{"op":"speak"}' >&3
if ! wait_until 20 recorded '"op":"arf"'; then
  echo "demo.sh: the probe's command connection does not answer" >&2
  exit 1
fi

echo "Demo shop at http://$shop_addr/ ($workers prefork workers), collector on 127.0.0.1:$collector_port"

# ---- the requests: a fixed mix of the shop's pages, in as many lanes as
# there are workers (a prefork worker serves one connection at a time).
# Each lane is one curl per batch of requests on a kept-alive connection.
# Browsers come with a Referer; checkouts come from an upstream tier that
# passes its correlation header (CorID) on.
mix=(/ /catalog "/product?id=17" /catalog "/search?q=lamp" / /checkout "/product?id=23" /api/stock /catalog
     "/product?id=42" /orders / "/product?id=17" /admin/report /checkout /catalog "/search?q=wool" /api/stock /logout)
batch=10
# The curl configuration of request i.
request_config() {
  local i=$1 target=${mix[$(($1 % ${#mix[@]}))]}
  local base="http://$shop_addr"
  printf 'url = "%s"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\nmax-time = 30\n' "$base$target"
  printf 'user-agent = "Mozilla/5.0 (orvo demo)"\nheader = "Referer: %s/catalog"\n' "$base"
  case "$target" in
    /checkout)
      printf 'request = "POST"\ndata = "cart=17,23,42&payment=card"\n'
      printf 'header = "CorID: %08X%08X%08X%08X,2,5,7,JAVA,3,NoOptionalParams"\n' \
        $((i * 2654435761 % 4294967296)) $((RANDOM * 32768 + RANDOM)) 7 "$i" ;;
    /api/stock) printf 'header = "Accept: application/json"\n' ;;
  esac
}
lane() {
  local lane=$1 i n config="$out/statuses/lane$1.curl"
  for ((i = lane; i < requests;)); do
    : >"$config"
    for ((n = 0; n < batch && i < requests; ++n, i += workers)); do
      [ $n -eq 0 ] || echo next >>"$config"
      request_config "$i" >>"$config"
    done
    # A transfer that fails writes 000; one that never ran is missing and
    # shows in the count.
    curl -s --config "$config" >>"$out/statuses/lane$lane.codes" || true
  done
}
lanes=()
for ((l = 0; l < workers && l < requests; ++l)); do
  : >"$out/statuses/lane$l.codes"
  lane "$l" &
  lanes+=($!)
done
answered() { cat "$out"/statuses/*.codes | wc -l; }
# On a terminal the progress line is rewritten in place; in a log, a line
# every tenth of the run.
shown=-1
progress() {
  local n; n=$(answered)
  if [ -t 1 ]; then
    printf '\r  requests %d/%d' "$n" "$requests"
  elif [ $((n * 10 / (requests > 0 ? requests : 1))) -gt $shown ]; then
    shown=$((n * 10 / (requests > 0 ? requests : 1)))
    printf '  requests %d/%d\n' "$n" "$requests"
  fi
}
drive_start=$SECONDS
while :; do
  running=0
  for pid in "${lanes[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
  progress
  [ $running = 1 ] || break
  sleep 0.2
done
for pid in "${lanes[@]}"; do wait "$pid" || true; done
progress
[ -t 1 ] && echo
echo "  $(answered) requests in $((SECONDS - drive_start)) s"

if [ "$keep" = 1 ]; then
  cat <<TXT

The shop keeps running at http://$shop_addr/ (try /, /catalog, /product?id=17,
/checkout, /search?q=lamp, /orders, /admin/report, /logout). Every page is
traced; HTML pages carry the browser snippet right after <head> (view the
page source). The collector records to $recording
Press Ctrl-C to stop both and see the result.
TXT
  stop_requested=0
  trap 'stop_requested=1' INT TERM
  while [ $stop_requested = 0 ] && kill -0 "$shop_pid" 2>/dev/null; do sleep 0.5; done
  trap - INT TERM
  echo
fi

# ---- stop: the shop first (its workers send what they still hold as they
# shut down), then the collector once every connection of the probe has
# closed, so that everything sent is recorded.
shop_status=0
stop_process "$shop_pid" 30 group || shop_status=$?
shop_pid=""
# The collector closes a connection once it has read it to the end; its
# listening socket stays.
open_connections() { find "/proc/$collector_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
all_read() { [ "$(open_connections)" -le 1 ]; }
wait_until 15 all_read ||
  echo "demo.sh: the collector still had $(($(open_connections) - 1)) connections open; stopping it anyway" >&2
exec 3>&-
collector_status=0
stop_process "$collector_pid" 15 || collector_status=$?
collector_pid=""

# ---- what was recorded
summary_value() { sed -n "s/^$1=//p" "$out/collector.out" | head -1; }
fnC=$(summary_value total.fnC); fnR=$(summary_value total.fnR); err=$(summary_value total.err)
invalid=$(summary_value total.invalid)
delivered=$(( ${fnC:-0} + ${fnR:-0} + ${err:-0} ))

"$collector_bin" view "$recording" --top 5 --request /checkout \
  --html "$out/report.html" --chrome-trace "$out/trace.json" --otlp "$out/otlp.json" >"$out/view.txt" ||
  { echo "demo.sh: the view failed" >&2; exit 1; }
traced=$(sed -n 's/^requests   \([0-9]*\).*/\1/p' "$out/view.txt" | head -1)
# And the tree of a request that failed deep down, without the summary again.
"$collector_bin" view "$recording" --top 1 --request /admin/report 2>/dev/null |
  sed -n '/^request [0-9]*  GET \/admin\/report/,$p' >"$out/fatal.txt" || true

# The probe's own counts, from the lines its processes log: events it could
# not hand over at exit, a full queue, and (where the probe logs them at
# shutdown) its per-process totals.
logged() { cat "$out"/logs/* 2>/dev/null | grep -E "$1" || true; }
dropped_at_exit=$(logged 'events could not be sent before exit' |
  sed -n 's/.* \([0-9][0-9]*\) events could not be sent before exit.*/\1/p' | awk '{s += $1} END {print s + 0}')
# A full queue logs its running total now and then (thinned): the last one
# of each process is a lower bound.
queue_full=$( (cat /dev/null "$out"/logs/* 2>/dev/null || true) | awk '
  /Queue currently full/ && match($0, /total [0-9]+ messages dropped/) {
    n = substr($0, RSTART + 6, RLENGTH - 22) + 0
    p = ""
    if (match($0, /\|[0-9]+-[0-9]+\|/) || match($0, /process:[0-9]+:/)) p = substr($0, RSTART, RLENGTH)
    if (n > m[p]) m[p] = n
  }
  END { for (p in m) s += m[p]; print s + 0 }')
dropped=$((dropped_at_exit + queue_full))
produced_lines=$(logged 'produced[ =:]+[0-9]+')

statuses=$(cat "$out"/statuses/*.codes | sort | uniq -c | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}')
transfers=$(answered)
failed=$(cat "$out"/statuses/*.codes | awk '$1 == "000" {n++} END {print n + 0}')

echo
echo "== Summary"
echo "requests   $requests sent, $((transfers - failed)) answered ($statuses), ${traced:-0} traced$([ "$keep" = 1 ] && echo ' (yours included)')"
echo "events     $delivered delivered to the collector (calls ${fnC:-0}, returns ${fnR:-0}, errors ${err:-0}), $dropped dropped, ${invalid:-0} not JSON"
if [ -n "$produced_lines" ]; then
  total_of() { echo "$produced_lines" | { grep -oE "$1[ =:]+[0-9]+" || true; } | awk '{gsub(/[^0-9]/, ""); s += $0} END {print s + 0}'; }
  produced=$(total_of produced)
  cleared=$(total_of cleared)
  check="differs"
  [ "$produced" -eq $((delivered + dropped + cleared)) ] && check="holds"
  echo "accounting produced $produced = delivered $delivered + dropped $dropped + cleared $cleared: $check"
else
  echo "accounting this probe does not log how many events it produced and cleared, so"
  echo "           produced = delivered + dropped + cleared cannot be checked exactly here;"
  echo "           dropped counts the probe's log lines about events it lost (none means 0)"
fi
echo "processes  shop exit status $shop_status, collector exit status $collector_status"
echo
echo "== What the collector recorded (orvo-collector view, the first checkout's tree)"
echo
cat "$out/view.txt"
if [ -s "$out/fatal.txt" ]; then
  echo
  echo "== A request that ended in a fatal error (--request /admin/report)"
  echo
  cat "$out/fatal.txt"
fi

cat <<TXT

== Files (in $out)
  report.html        the HTML report: request list and waterfalls; open it in a browser
  trace.json         Chrome trace events: open in ui.perfetto.dev, chrome://tracing or speedscope
  otlp.json          OTLP JSON spans: curl -H 'Content-Type: application/json' --data-binary @otlp.json http://COLLECTOR:4318/v1/traces
  recording.jsonl    every line the probe sent; read it again with
                     $collector_bin view $recording --request N
  logs/              the probe's own log files

== Run again
  bash scripts/demo.sh --no-build --requests 1000 --workers 4
  bash scripts/demo.sh --no-build --keep-running --shop-port 8080   (browse http://127.0.0.1:8080/)
  the shop's settings: examples/shop/php.ini; its pages: examples/shop/shop.json
TXT
echo "(demo done in $((SECONDS - started)) s)"
