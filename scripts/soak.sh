#!/usr/bin/env bash
# Soak: real HTTP through `standin-php --serve` (prefork, several workers,
# each replaced after a number of requests) with the probe tracing into
# orvo-collector, while the collector is killed and restarted, paused and
# continued, and sent a filter and a reset. Afterwards it checks and prints:
#
#   - no worker crashed or hung, every process exited, the graceful stop
#     was bounded;
#   - for each worker, its event accounting (logged at its shutdown) holds
#     exactly: produced = sent + dropped + cleared;
#   - for each worker, what the collectors received equals what it sent
#     when no collector kill reached its connection; across a kill the
#     difference (lost in flight, or sent twice by a resend) is reported and
#     must stay within one batch (50000 lines);
#   - the workers' resident memory (VmRSS) at the end against after the
#     first tenth of the requests (within 5 %).
#
#   scripts/soak.sh [options]
#     --requests N       requests in all (default 100000)
#     --workers W        workers (default 4)
#     --max-requests M   answers a worker gives before it is replaced
#                        (default 20000)
#     --kills K          collector kills and restarts (default 3)
#     --app FILE         the application: a scenario with "routes" (its
#                        process model, workers and max_requests are set by
#                        the script); default: a built-in one with nested
#                        calls, SQL and HTTP client calls
#     --path PATHS       the paths requested, a number appended to each
#                        request's (default /shop/); a comma-separated list
#                        spreads the connections over several
#                        ("/product?id=,/search?q=")
#     --ini FILE         php.ini lines put before the probe's own
#     --filter NAME      the function the filter names (default render_item)
#     --build DIR        build directory (default build)
#     --work DIR         keep the run's files there (default: a temporary
#                        directory, removed unless the run fails)
#     --kill-signal SIG  how the collector is killed (default KILL)
#     --short            the CI version: 3000 requests, 4 workers,
#                        max_requests 400, one kill, a pause and continue,
#                        a filter and a reset
# Exit status 0 when every check holds, 1 when one fails, 2 for bad usage.
set -euo pipefail

requests=100000
workers=4
max_requests=20000
kills=3
app=
path_prefix=/shop/
extra_ini=
filter_name=render_item
build=build
work=
kill_signal=KILL
short=0
while [ $# -gt 0 ]; do
  case "$1" in
    --requests) requests=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --max-requests) max_requests=$2; shift 2 ;;
    --kills) kills=$2; shift 2 ;;
    --app) app=$2; shift 2 ;;
    --path) path_prefix=$2; shift 2 ;;
    --ini) extra_ini=$2; shift 2 ;;
    --filter) filter_name=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --kill-signal) kill_signal=$2; shift 2 ;;
    --short) short=1; requests=3000; max_requests=400; kills=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak: unknown option $1" >&2; exit 2 ;;
  esac
done

build=$(cd "$build" && pwd)
standin="$build/standin-php"
module="$build/orvo_php_agent.so"
collector_bin="$build/orvo-collector"
for f in "$standin" "$module" "$collector_bin"; do
  [ -e "$f" ] || { echo "soak: no $f (build standin-php, orvo_php_agent and orvo-collector)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "soak: curl is missing" >&2; exit 2; }

keep=0
if [ -n "$work" ]; then
  mkdir -p "$work"; work=$(cd "$work" && pwd); keep=1
else
  work=$(mktemp -d /tmp/orvo-soak.XXXXXX)
fi
mkdir -p "$work/logs"

server=
collector=
failed=0
# The probe's shared segments outlive the server by design; a soak leaves
# none behind.
family_pid=
remove_segments() {
  [ -n "$family_pid" ] || return 0
  local suffix
  suffix=$(printf '%05u' "$family_pid")
  rm -f "/dev/shm/APMPhpSharedDataSHMSeg_$suffix" "/dev/shm/APMPhpBlacklistSHMSeg_$suffix"
}
cleanup() {
  exec 7>&- 2>/dev/null || true
  if [ -n "$collector" ]; then kill -TERM "$collector" 2>/dev/null || true; wait "$collector" 2>/dev/null || true; fi
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    kill -KILL -- "-$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true
  fi
  remove_segments
  if [ "$keep" = 0 ] && [ "$failed" = 0 ]; then rm -rf "$work"; else echo "soak: files kept in $work"; fi
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failed=1; }
note() { printf '%s %s\n' "$(date +%T)" "$*"; }

# ---- the application --------------------------------------------------------
if [ -z "$app" ]; then
  # Every page: nested user calls, a PDO query and a prepared statement, a
  # Guzzle request (user classes around the transfer) and a call the filter
  # names, whose callee stays traced while it is filtered.
  cat > "$work/app.json" <<'JSON'
{"routes": {"/shop/*": {"file": "/var/www/html/index.php", "body": [
  {"call": "bootstrap", "file": "/var/www/html/lib/app.php", "body": [
    {"call": "load_config", "body": [{"internal": "array_merge", "args": [[1], [2]], "return": [1, 2]}]}]},
  {"new": "PDO", "constructor": "internal", "args": ["mysql:host=db1;dbname=shop", "app", "pw"], "as": "db"},
  {"call": "find_items", "file": "/var/www/html/lib/model.php", "body": [
    {"internal": "query", "class": "PDO", "object": {"var": "db"}, "args": ["SELECT id, name FROM item"],
     "return": {"new": "PDOStatement"}, "as": "rows"},
    {"internal": "prepare", "class": "PDO", "object": {"var": "db"}, "args": ["SELECT * FROM stock WHERE id = ?"],
     "return": {"new": "PDOStatement"}, "as": "st"},
    {"internal": "execute", "class": "PDOStatement", "object": {"var": "st"}, "args": [[7]], "return": true}]},
  {"set": "status", "value": "200"}, {"set": "reason", "value": "OK"},
  {"new": "Guzzle\\Http\\Client", "as": "client", "constructor": "user",
   "args": ["http://stock.example/"], "file": "/var/www/html/vendor/Guzzle/Http/Client.php"},
  {"call": "get", "class": "Guzzle\\Http\\Client", "object": {"var": "client"}, "args": ["/stock/7"], "as": "request"},
  {"call": "send", "class": "Guzzle\\Http\\Message\\Request", "object": {"var": "request"}},
  {"call": "render_item", "file": "/var/www/html/lib/view.php", "body": [
    {"call": "escape", "return": "x"}, {"call": "escape", "return": "y"}]},
  {"echo": "ok"}]}},
 "classes": {
  "PDO": {"methods": {"errorInfo": {"return": ["00000", null, null]}}},
  "PDOStatement": {"methods": {"errorInfo": {"return": ["00000", null, null]}}},
  "Guzzle\\Http\\Client": {"methods": {
    "get": {"user": true, "file": "/var/www/html/vendor/Guzzle/Http/Client.php",
            "return": {"new": "Guzzle\\Http\\Message\\Request"}}}},
  "Guzzle\\Http\\Message\\Request": {"methods": {
    "send": {"user": true, "file": "/var/www/html/vendor/Guzzle/Http/Message/Request.php",
             "body": [{"new": "Guzzle\\Http\\Message\\Response", "as": "response"},
                      {"call": "setStatus", "class": "Guzzle\\Http\\Message\\Response",
                       "object": {"var": "response"}, "args": [{"var": "status"}, {"var": "reason"}]}],
             "return": {"var": "response"}}}},
  "Guzzle\\Http\\Message\\Response": {"methods": {
    "setStatus": {"user": true, "file": "/var/www/html/vendor/Guzzle/Http/Message/Response.php",
                  "return": {"this": true}}}}}}
JSON
  app="$work/app.json"
fi
# The process model and the worker counts are the soak's: an app file
# names none of them (with python3 at hand they are replaced if it does).
if command -v python3 >/dev/null; then
  python3 - "$app" "$work/scenario.json" "$workers" "$max_requests" <<'PY'
import json, sys
scenario = json.load(open(sys.argv[1]))
scenario.update({"process_model": "prefork", "workers": int(sys.argv[3]), "max_requests": int(sys.argv[4])})
scenario.pop("daemonize", None)
json.dump(scenario, open(sys.argv[2], "w"))
PY
else
  sed "0,/{/s//{\"process_model\": \"prefork\", \"workers\": $workers, \"max_requests\": $max_requests, /" \
    "$app" > "$work/scenario.json"
fi

# ---- the collector ------------------------------------------------------------
instance=0
port=0
# Starts a collector on $port (0 the first time: any free port, kept for the
# restarts, since the probe's setting names it), its standard input a FIFO
# held open on descriptor 7 for the command lines.
start_collector() {
  instance=$((instance + 1))
  local fifo="$work/cmd$instance"
  mkfifo "$fifo"
  "$collector_bin" --port "$port" --out "$work/received$instance.jsonl" < "$fifo" \
    > "$work/collector$instance.out" 2> "$work/collector$instance.err" &
  collector=$!
  exec 7> "$fifo"
  local listening=
  for _ in $(seq 1 200); do
    listening=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/collector$instance.out")
    [ -n "$listening" ] && break
    kill -0 "$collector" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$listening" ] || { cat "$work/collector$instance.err"; fail "collector $instance did not start"; exit 1; }
  port=$listening
}
stop_collector() {  # $1: signal
  exec 7>&-
  kill "-$1" "$collector" 2>/dev/null || true
  wait "$collector" 2>/dev/null || true
  collector=
}
command_line() { printf '%s\n' "$1" >&7; }
# Waits until the probe's command connection has come to collector $instance.
wait_command_connection() {
  for _ in $(seq 1 300); do
    grep -q '^{"op":"commandConn"' "$work/received$instance.jsonl" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no command connection to collector $instance"
  return 1
}

start_collector

cat > "$work/php.ini" <<INI
$( [ -n "$extra_ini" ] && cat "$extra_ini" )
extension = $module
orvo_php_agent.logdir = $work/logs
orvo_php_agent.logLevel = 2
orvo_php_agent.collectorPort = $port
orvo_php_agent.threadExitWaitTime = 1
INI

# ---- the server ---------------------------------------------------------------
# A process group of its own: whatever it forked can be found, and killed
# if the run goes wrong.
setsid "$standin" -c "$work/php.ini" --serve 127.0.0.1:0 "$work/scenario.json" \
  > "$work/server.out" 2> "$work/server.err" &
server=$!
family_pid=$server
server_port=
for _ in $(seq 1 200); do
  server_port=$(sed -n 's/^standin-php: listening on .*:\([0-9]*\)$/\1/p' "$work/server.err")
  [ -n "$server_port" ] && break
  sleep 0.05
done
[ -n "$server_port" ] || { cat "$work/server.err"; fail "server did not start"; exit 1; }
wait_command_connection || exit 1

# ---- the load -----------------------------------------------------------------
# One curl per worker, each on its own keep-alive connection (a worker
# serves one connection at a time), requests numbered from $2.
done_requests=0
bad_answers=0
run_load() {  # $1: requests
  local n=$1 each from pids=() j paths path
  IFS=, read -r -a paths <<< "$path_prefix"
  each=$(( (n + workers - 1) / workers ))
  for j in $(seq 1 "$workers"); do
    from=$((done_requests + (j - 1) * each + 1))
    path=${paths[$(( (j - 1) % ${#paths[@]} ))]}
    curl -s --max-time 900 -w '\n@@%{http_code}\n' \
      "http://127.0.0.1:$server_port$path[$from-$((from + each - 1))]" \
      > "$work/load.$j" 2> /dev/null &
    pids+=($!)
  done
  load_pids=("${pids[@]}")
  load_size=$((each * workers))
}
# Waits until $1 per cent of the running segment's requests are answered,
# so that each action falls inside the load however fast the machine is.
wait_progress() {
  local target=$((load_size * $1 / 100)) n pid running
  while true; do
    n=$(cat "$work"/load.* 2>/dev/null | grep -c '^@@' || true)
    [ "$n" -ge "$target" ] && return 0
    running=0
    for pid in "${load_pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
    [ "$running" = 1 ] || return 0
    sleep 0.02
  done
}
wait_load() {
  local pid
  for pid in "${load_pids[@]}"; do wait "$pid" || true; done
  local ok
  ok=$(cat "$work"/load.* | grep -c '^@@200$' || true)
  bad_answers=$((bad_answers + load_size - ok))
  done_requests=$((done_requests + load_size))
}

# "pid rss_kb" of each current worker that has set itself up (it has a log
# file): a worker forked a moment ago holds a fraction of what it will.
worker_rss() {
  ps --ppid "$server" -o pid=,rss= 2>/dev/null | while read -r pid rss; do
    if compgen -G "$work/logs/orvo_php_agent_*-$(printf %05d "$pid")_*.log" > /dev/null; then
      echo "$pid $rss"
    fi
  done
}
mean_rss() { awk '{ s += $2; n++ } END { if (n) printf "%d", s / n; else print 0 }'; }

# The actions, one per segment of the load, each while that segment runs.
if [ "$short" = 1 ]; then
  actions=(none kill pause filter-reset none)
else
  # The kills spread between the other actions; more than three come at
  # the end.
  actions=(none kill pause kill filter kill reset)
  for _ in $(seq 4 "$kills"); do actions+=(kill); done
  actions+=(none)
fi
# Every worker's resident memory once a second, for the largest seen: the
# workers measured at the end are younger than the ones that were replaced.
( while kill -0 "$server" 2>/dev/null; do worker_rss; sleep 1; done ) > "$work/rss.samples" 2>/dev/null &
sampler=$!
kills_done=0
segments=${#actions[@]}
first=$(( requests / 10 ))
rest=$(( (requests - first) / (segments - 1) ))
started=$(date +%s.%N)
rss_early=
for s in $(seq 0 $((segments - 1))); do
  action=${actions[$s]}
  size=$rest
  [ "$s" = 0 ] && size=$first
  [ "$s" = $((segments - 1)) ] && size=$((requests - done_requests))
  run_load "$size"
  wait_progress 20
  case "$action" in
    kill)
      if [ "$kills_done" -lt "$kills" ]; then
        note "segment $s: killing collector $instance ($kill_signal)"
        kill_start=$(date +%s)
        stop_collector "$kill_signal"
        sleep 0.5
        start_collector
        kills_done=$((kills_done + 1))
        wait_command_connection || true
        echo "$kill_start $(date +%s)" >> "$work/kills"
      fi ;;
    pause)
      note "segment $s: pause"; command_line '{"op":"pause"}'; wait_progress 60
      note "segment $s: continue"; command_line '{"op":"continue"}' ;;
    filter)
      note "segment $s: filter $filter_name"; command_line "{\"op\":\"config\",\"cmd\":\"flt\",\"fn\":\"$filter_name\"}" ;;
    reset)
      note "segment $s: reset"; command_line '{"op":"config","cmd":"rst"}' ;;
    filter-reset)
      note "segment $s: filter $filter_name"; command_line "{\"op\":\"config\",\"cmd\":\"flt\",\"fn\":\"$filter_name\"}"
      wait_progress 60
      note "segment $s: reset"; command_line '{"op":"config","cmd":"rst"}' ;;
  esac
  wait_load
  note "segment $s ($action): $done_requests requests done"
  if [ "$s" = 0 ]; then worker_rss > "$work/rss.early"; rss_early=$(mean_rss < "$work/rss.early"); fi
done
load_seconds=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
worker_rss > "$work/rss.late"
rss_late=$(mean_rss < "$work/rss.late")
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
rss_peak=$(awk '$2 > m { m = $2 } END { print m + 0 }' "$work/rss.samples")

# ---- the stop -----------------------------------------------------------------
# What the workers sent last reaches the collector before it is stopped.
stop_started=$(date +%s.%N)
kill -TERM "$server"
stopped=0
for _ in $(seq 1 600); do
  kill -0 "$server" 2>/dev/null || { stopped=1; break; }
  sleep 0.05
done
stop_seconds=$(awk -v a="$stop_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
if [ "$stopped" = 1 ]; then
  wait "$server" && server_status=0 || server_status=$?
else
  server_status=hung
fi
left=$(ps -eo pgid=,pid= | awk -v g="$server" '$1 == g { print $2 }' | wc -l)
server_pid=$server
[ "$stopped" = 1 ] && server=
sleep 0.3  # the collector writes what it read within 100 ms
stop_collector TERM

# ---- the checks ---------------------------------------------------------------
echo
echo "== soak: $done_requests requests, $workers workers, max_requests $max_requests, $kills_done collector kills ($kill_signal), pause/continue, filter, reset"
echo "load: $load_seconds s; answers other than 200: $bad_answers"
[ "$bad_answers" = 0 ] || fail "$bad_answers requests not answered with 200"
echo "graceful stop: $stop_seconds s, exit status $server_status, processes left $left"
[ "$stopped" = 1 ] || fail "the server did not stop within 30 s"
[ "$server_status" = 0 ] || fail "server exit status $server_status"
[ "$left" = 0 ] || fail "$left processes of the server left"
awk -v s="$stop_seconds" 'BEGIN { exit !(s < 10) }' || fail "the graceful stop took $stop_seconds s"
if grep -q ' ended by signal ' "$work/server.err"; then
  grep ' ended by signal ' "$work/server.err" | head -5
  fail "a worker crashed"
fi

# Received events per process, over every collector instance.
awk '/^\{"op":"(fnC|fnR|err)"/ {
       i = index($0, "\",\"pid\":\""); if (!i) next
       rest = substr($0, i + 9); pid = substr(rest, 1, index(rest, "\"") - 1); n[pid]++ }
     END { for (p in n) print p, n[p] }' "$work"/received*.jsonl | sort > "$work/received.count"

# Each worker's shutdown line, and whether a kill may have reached its
# connection: it saw the connection end or a send fail, or it was alive
# when a collector was killed (its log's first and last stamps, to the
# second, around the kill). A worker born while the collector was down
# connects to the new one only.
touch "$work/kills"
stamp_seconds() {  # "%m-%d-%Y %I:%M:%S %p" at the start of each line
  sed -E 's#^([0-9]{2})-([0-9]{2})-([0-9]{4}) ([0-9:]{8} [AP]M).*#\1/\2/\3 \4#' |
    while read -r stamp; do date -d "$stamp" +%s; done
}
: > "$work/accounting"
for f in "$work"/logs/orvo_php_agent_*-*_*.log; do
  [ -e "$f" ] || continue
  pid=$(basename "$f"); pid=${pid#*-}; pid=${pid%%_*}
  pid=$((10#$pid))  # written with at least five digits
  echo "$pid $f"
done | sort -n | awk '{ files[$1] = files[$1] " " $2 } END { for (p in files) print p files[p] }' |
while read -r pid files; do
  # shellcheck disable=SC2086
  grep -q 'initializing dataqueue' $files || continue
  # shellcheck disable=SC2086
  lines=$(grep -ho 'event accounting: produced [0-9]* sent [0-9]* dropped [0-9]* cleared [0-9]*' $files || true)
  # shellcheck disable=SC2086
  hit=$(grep -qE 'EOF from collector|error writing to collector' $files && echo 1 || echo 0)
  # shellcheck disable=SC2086
  born=$(head -qn1 $files | stamp_seconds | sort -n | head -1)
  # shellcheck disable=SC2086
  died=$(tail -qn1 $files | stamp_seconds | sort -n | tail -1)
  if awk -v b="$born" -v d="$died" 'b <= $1 + 1 && $1 - 1 <= d { found = 1 } END { exit !found }' "$work/kills"; then
    hit=1
  fi
  echo "$pid $hit $(printf '%s\n' "$lines" | grep -c . || true) $(printf '%s\n' "$lines" | head -1 | awk '{ print $4, $6, $8, $10 }')"
done > "$work/accounting"

if ! awk -v batch=50000 '
  FILENAME ~ /received.count$/ { received[$1] = $2; next }
  {
    pid = $1; hit = $2; n = $3; p = $4; s = $5; d = $6; c = $7
    seen[pid] = 1
    if (n != 1) { missing = missing " " pid; bad = 1; next }
    P += p; S += s; D += d; C += c
    if (p != s + d + c) { printf "FAIL: worker %s: produced %d != sent %d + dropped %d + cleared %d\n", pid, p, s, d, c; bad = 1 }
    r = received[pid] + 0
    if (hit) {
      cut++; diff = s - r; list = list sprintf(" %+d", diff)
      if (diff > batch || -diff > batch) { printf "FAIL: worker %s: sent %d, received %d across a kill\n", pid, s, r; bad = 1 }
    } else {
      quiet++
      if (s != r) { printf "FAIL: worker %s (no kill reached it): sent %d, received %d\n", pid, s, r; bad = 1 }
    }
    workers++
  }
  END {
    for (pid in received) { R += received[pid]; if (!(pid in seen)) { extra = extra " " pid; bad = 1 } }
    if (missing != "") print "FAIL: workers without exactly one accounting line (hung or killed?):" missing
    if (extra != "") print "FAIL: events received from processes without a worker log:" extra
    printf "workers that traced: %d; accounting totals: produced %d sent %d dropped %d cleared %d; received %d\n", workers, P, S, D, C, R
    printf "received = sent for the %d workers no kill reached\n", quiet
    if (cut) printf "%d workers whose connection a kill cut, sent - received each:%s (bound: one batch, %d)\n", cut, list, batch
    exit bad
  }' "$work/received.count" "$work/accounting"
then
  failed=1
fi

echo "worker VmRSS (mean over the live workers): after $first requests ${rss_early} kB, after $done_requests requests ${rss_late} kB"
echo "  largest worker VmRSS seen during the run (sampled every second): ${rss_peak} kB"
if [ -n "$rss_early" ] && [ "$rss_early" -gt 0 ]; then
  awk -v a="$rss_early" -v b="$rss_late" 'BEGIN { d = (b - a) / a * 100; printf "  change %+.1f %%\n", d; exit !(d <= 5 && d >= -5) }' \
    || fail "resident memory changed by more than 5 %"
fi
if [ "$failed" = 0 ]; then echo "soak: PASS"; else echo "soak: FAIL"; exit 1; fi
