#!/usr/bin/env bash
# Requests per second of standin-php's serve mode: an empty route (request
# start and end only) and a route of 100 nested user calls, each driven by
# wrk over keep-alive connections against 2 workers.
#
# Without any extension these are the baselines a module's overhead is
# measured against; the nested route is also given as a ratio to the empty
# one. When the probe module and the collector are built, the same routes
# are measured with the module loaded and paused (its collector sends
# "pause" as soon as the probe connects) and with the module tracing into
# orvo-collector, each as a ratio to the run without the module, and the
# time each traced call adds is derived from the two routes.
#
# All servers run side by side (an idle one costs next to nothing) and the
# measurements are interleaved in rounds, so that a change in the machine's
# load during the run falls on every configuration alike; each figure is the
# median of its rounds.
#
#   bench/serve_wrk.sh [BUILD_DIR] [SECONDS] [MODEL] [PROBE] [ROUNDS]
#
# BUILD_DIR defaults to build, SECONDS (per wrk run) to 10, MODEL (prefork or
# fpm) to prefork, PROBE to "auto" (measure with the module when
# BUILD_DIR/orvo_php_agent.so and BUILD_DIR/orvo-collector exist; "no":
# without the module only), ROUNDS to 3.
set -euo pipefail

build=${1:-build}
seconds=${2:-10}
model=${3:-prefork}
probe=${4:-auto}
rounds=${5:-3}
binary="$build/standin-php"
module="$build/orvo_php_agent.so"
collector="$build/orvo-collector"
[ -x "$binary" ] || { echo "serve_wrk: no $binary (build the standin-php target first)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "serve_wrk: wrk is missing (apt-get install wrk)" >&2; exit 2; }
if [ "$probe" = auto ]; then
  if [ -f "$module" ] && [ -x "$collector" ]; then probe=yes; else probe=no; fi
fi
if [ "$probe" = yes ]; then
  [ -f "$module" ] || { echo "serve_wrk: no $module (build the orvo_php_agent target)" >&2; exit 2; }
  [ -x "$collector" ] || { echo "serve_wrk: no $collector (build the orvo-collector target)" >&2; exit 2; }
  module=$(cd "$(dirname "$module")" && pwd)/$(basename "$module")
fi

work=$(mktemp -d)
servers=()
collectors=()
cleanup() {
  local pid
  for pid in "${servers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  for pid in "${collectors[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# 100 user calls, each inside the one before.
nested='{"call": "level100", "file": "/var/www/html/lib.php"}'
for i in $(seq 99 -1 1); do
  nested="{\"call\": \"level$i\", \"file\": \"/var/www/html/lib.php\", \"body\": [$nested]}"
done
cat > "$work/app.json" <<JSON
{"process_model": "$model", "workers": 2,
 "routes": {
   "/empty": {"file": "/var/www/html/empty.php"},
   "/nested": {"file": "/var/www/html/nested.php", "body": [$nested]}
 }}
JSON

# Waits until the file $1 has a line matching the sed expression $2 and
# prints what it captures.
wait_for_line() {
  local found=
  for _ in $(seq 1 200); do
    found=$(sed -n "$2" "$1")
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.05
  done
  return 1
}

# Starts a server named $1 with the ini file $work/$1.ini; sets port_$1.
start_server() {
  "$binary" -c "$work/$1.ini" --serve 127.0.0.1:0 "$work/app.json" 2> "$work/$1.stderr" &
  servers+=($!)
  local port
  port=$(wait_for_line "$work/$1.stderr" 's/^standin-php: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p') ||
    { echo "serve_wrk: the server did not start:" >&2; cat "$work/$1.stderr" >&2; exit 1; }
  printf -v "port_$1" '%s' "$port"
}

# Starts the collector of configuration $1 (further arguments go to it) and
# writes $work/$1.ini, which loads the module and points it there. The
# collector records into $work/$1.jsonl, as it would in use; after each
# timed run its lines are counted and the file is emptied (the collector
# appends), so that a run's recording stays in memory and never reaches
# the disk while something is timed.
start_collector() {
  local name=$1
  shift
  : > "$work/$name.jsonl"
  "$collector" --port 0 --out "$work/$name.jsonl" "$@" < /dev/null > "$work/$name.collector" 2>&1 &
  collectors+=($!)
  local port
  port=$(wait_for_line "$work/$name.collector" 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p') ||
    { echo "serve_wrk: the collector did not start:" >&2; cat "$work/$name.collector" >&2; exit 1; }
  mkdir -p "$work/log-$name"
  printf 'extension = %s\norvo_php_agent.logdir = %s\norvo_php_agent.collectorPort = %s\n' \
    "$module" "$work/log-$name" "$port" > "$work/$name.ini"
}

# Counts the lines configuration $1's collector has recorded so far and
# empties its file; a moment first, for the probe's last batches to arrive.
count_recorded() {
  [ -f "$work/$1.jsonl" ] || return 0
  sleep 0.3
  wc -l < "$work/$1.jsonl" >> "$work/$1.counts"
  : > "$work/$1.jsonl"
}

wait_connected() {
  for _ in $(seq 1 200); do
    grep -q '"op":"commandConn"' "$work/$1.jsonl" && return 0
    sleep 0.05
  done
  echo "serve_wrk: the probe ($1) did not connect to its collector" >&2
  exit 1
}

configs=(plain)
: > "$work/plain.ini"
start_server plain
if [ "$probe" = yes ]; then
  configs+=(paused traced)
  start_collector paused --on-connect '{"op":"pause"}'
  start_server paused
  start_collector traced
  start_server traced
  wait_connected paused
  wait_connected traced
fi

# Every worker of every server runs both routes before anything is timed
# (and a paused worker has read the paused flag at its request start).
for c in "${configs[@]}"; do
  port_var="port_$c"
  for _ in 1 2 3 4; do
    curl -sf "http://127.0.0.1:${!port_var}/nested" > /dev/null
    curl -sf "http://127.0.0.1:${!port_var}/empty" > /dev/null
  done
done

for round in $(seq 1 "$rounds"); do
  for route in empty nested; do
    for c in "${configs[@]}"; do
      port_var="port_$c"
      wrk -t2 -c2 -d"${seconds}s" "http://127.0.0.1:${!port_var}/$route" |
        sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' >> "$work/$c.$route.rates"
      count_recorded "$c"
    done
  done
done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for c in "${configs[@]}"; do
  printf -v "empty_$c" '%s' "$(median "$work/$c.empty.rates")"
  printf -v "nested_$c" '%s' "$(median "$work/$c.nested.rates")"
done

echo "model $model, 2 workers, wrk -t2 -c2 -d${seconds}s, median of $rounds interleaved rounds"
echo "no extension:"
printf '  empty route:           %10.0f requests/s\n' "$empty_plain"
awk -v e="$empty_plain" -v n="$nested_plain" \
  'BEGIN { printf "  100 nested calls:      %10.0f requests/s  (%.3f of the empty route)\n", n, n / e }'
[ "$probe" = yes ] || exit 0

# $1 label, $2/$3 its rates; ratios are to the run without the module. The
# time added per request is what the rate implies with both workers busy
# (2 / rate); the empty route's (its frontend call and the per-request work)
# taken from the nested route's leaves that of the 100 nested calls, which
# gives the time added per call. On a machine whose cores the probe's own
# threads and the collector share with the workers, that time includes
# theirs (encoding, sending, receiving), not only the interpreter's.
report() {
  awk -v label="$1" -v e="$2" -v n="$3" -v pe="$empty_plain" -v pn="$nested_plain" 'BEGIN {
    printf "%s:\n", label
    printf "  empty route:           %10.0f requests/s  ratio %.3f  (%+.1f us per request)\n", e, e / pe, (2 / e - 2 / pe) * 1e6
    printf "  100 nested calls:      %10.0f requests/s  ratio %.3f  (%+.1f us per request)\n", n, n / pn, (2 / n - 2 / pn) * 1e6
    printf "  added per call:        %+10.1f ns  (nested route'"'"'s added time less the empty route'"'"'s, / 100)\n", ((2 / n - 2 / pn) - (2 / e - 2 / pe)) / 100 * 1e9
  }'
}
report "module paused" "$empty_paused" "$nested_paused"
report "module tracing into orvo-collector" "$empty_traced" "$nested_traced"

# The collectors end here, so that their counts are complete.
for pid in "${servers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
servers=()
for pid in "${collectors[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
collectors=()
recorded() { { cat "$work/$1.counts" 2>/dev/null; wc -l < "$work/$1.jsonl"; } | awk '{ n += $1 } END { print n + 0 }'; }
dropped=$({ grep -h -o 'total [0-9]* messages dropped' "$work"/log-traced/* 2>/dev/null || true; } |
  awk '{ if ($2 > m) m = $2 } END { print m + 0 }')
echo "lines recorded: paused $(recorded paused), tracing $(recorded traced) (2 per traced call);" \
  "most drops one traced worker reported: $dropped"
