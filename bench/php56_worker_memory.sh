#!/usr/bin/env bash
# The resident memory of one PHP 5.6 worker over many requests, without the
# probe and with the probe tracing into orvo-collector: does the probe's
# memory stay put, or grow with the requests a worker has served?
#
# Each server has one worker, so that every request lands on it: Apache
# prefork with the engine's handler, and PHP-FPM (static pool, behind an
# Apache event front with proxy_fcgi). Neither worker is ever replaced
# (MaxConnectionsPerChild 0, pm.max_requests 0). One curl sends the
# requests to a server one after another over one kept-alive connection
# (its URL range, small.php?[1-N]). The page, bench/php56/small.php, makes
# 21 user calls (44 events a request traced, the page's own included).
# The worker's VmRSS (resident now) and VmHWM (the most it was resident)
# from /proc are read after a warm-up of 100 requests and at each
# checkpoint (by default 10 000 and 100 000 requests); the probe's figures
# are given as MB and as ratios to the worker without the module, measured
# in the same run. The same worker process answers throughout (checked).
#
# The servers with and without the probe are driven at the same time
# (their loops share the machine alike), one server kind after the other.
# The collector receives every line (counted by a reader, written nowhere),
# so the probe's sending runs as in production; the probe drops events
# rather than wait when its queue is full, and its event accounting
# (logged when the worker ends) is given.
#
#   bench/php56_worker_memory.sh [PROBE_BUILD_DIR] [CHECKPOINTS] [SERVERS]
#
# PROBE_BUILD_DIR defaults to build-php56 in the project (orvo_php_agent.so
# built with -DORVO_ENGINE=php56, and orvo-collector); CHECKPOINTS, request
# counts in rising order, to "10000 100000"; SERVERS to "prefork fpm". On a
# two-core machine the default run takes some minutes (about 100 000
# requests a minute on each of the two servers driven at once).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-php56}
checkpoints=(${2:-10000 100000})
kinds=(${3:-prefork fpm})
say() { echo "php56_worker_memory: $*" >&2; }
fail() { say "$*"; exit 1; }

last=0
for n in "${checkpoints[@]}"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] && [ "$n" -gt "$last" ] || fail "CHECKPOINTS must be rising positive numbers, not '${checkpoints[*]}'"
  last=$n
done
for k in "${kinds[@]}"; do
  [[ $k =~ ^(prefork|fpm)$ ]] || fail "SERVERS are prefork and/or fpm, not '$k'"
done
[ -d "$build" ] || fail "no probe build directory $build (configure one with -DORVO_ENGINE=php56)"
build=$(cd "$build" && pwd)
module=$build/orvo_php_agent.so
collector=$build/orvo-collector
[ -f "$module" ] || fail "no $module (build the orvo_php_agent target)"
[ -x "$collector" ] || fail "no $collector (build the orvo-collector target)"
prefix=$(bash "$root/scripts/php56.sh") || fail "scripts/php56.sh could not provide the engine"

work=$(mktemp -d /tmp/php56_worker_memory.XXXXXX)
chmod 0755 "$work"
docroot=$work/www
readers=()
loops=()
# shellcheck source=php56/servers.bash
source "$root/bench/php56/servers.bash"
cleanup() {
  local pid
  for pid in "${loops[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  stop_servers
  for pid in "${readers[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
check_servers_tools

mkdir -p "$docroot"
echo '<?php' >"$docroot/empty.php"
cp "$root/bench/php56/small.php" "$docroot/small.php"
chmod -R a+rX "$docroot"

# The traced configuration's collector records into a pipe read by awk,
# which counts the lines and marks when the probe's command connection
# has sent its opening line.
start_counted_collector() {
  local name=$1
  mkfifo "$work/$name/recording.jsonl"
  awk -v flag="$work/$name/connected" \
    '!c && /"op":"commandConn"/ { c = 1; printf "" > flag; close(flag) } END { print NR }' \
    <"$work/$name/recording.jsonl" >"$work/$name/count" &
  readers+=($!)
  start_collector "$name"
}

configs=()
for k in "${kinds[@]}"; do
  new_config "${k}_plain"
  write_ini "${k}_plain"
  start_server "$k" "${k}_plain" 1
  new_config "${k}_traced"
  start_counted_collector "${k}_traced"
  write_ini "${k}_traced" "$port_collector"
  start_server "$k" "${k}_traced" 1
  configs+=("${k}_plain" "${k}_traced")
done
for k in "${kinds[@]}"; do
  for _ in $(seq 1 200); do
    [ -f "$work/${k}_traced/connected" ] && break
    sleep 0.05
  done
  [ -f "$work/${k}_traced/connected" ] || fail "the probe (${k}_traced) did not connect to its collector"
done

# The one worker of configuration $1.
the_worker() {
  local pids
  pids=($(worker_pids "$1"))
  [ ${#pids[@]} -eq 1 ] || fail "$1 has ${#pids[@]} workers, not 1 (${pids[*]})"
  echo "${pids[0]}"
}

# kB of the field $2 (VmRSS, VmHWM) of process $1.
status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# Sends requests $2..$3 (numbered) to configuration $1 over one kept-alive
# connection; fails unless every one answered 200.
drive() {
  local name=$1 from=$2 to=$3 port_var="port_$1"
  curl -s -w '%{http_code}\n' "http://127.0.0.1:${!port_var}/small.php?r=[$from-$to]" >"$work/$name.codes" ||
    { say "curl failed ($name)"; return 1; }
  local good
  good=$(grep -c '^200$' "$work/$name.codes" || true)
  [ "$good" -eq $((to - from + 1)) ] ||
    { say "$name: $good of $((to - from + 1)) requests answered 200"; sort "$work/$name.codes" | uniq -c >&2; return 1; }
}

# Samples configuration $1 at checkpoint $2: its worker's pid, VmRSS, VmHWM.
sample() {
  local pid
  pid=$(the_worker "$1")
  echo "$2 $pid $(status_kb "$pid" VmRSS) $(status_kb "$pid" VmHWM)" >>"$work/$1.samples"
}

started=$SECONDS
for k in "${kinds[@]}"; do
  pair=("${k}_plain" "${k}_traced")
  # The warm-up: the page's first requests (the engine's caches, the
  # probe's name table) are not what a long-lived worker grows by.
  for c in "${pair[@]}"; do drive "$c" 1 100 || fail "the warm-up failed ($c)"; sample "$c" 100; done
  done_so_far=100
  for n in "${checkpoints[@]}"; do
    loops=()
    for c in "${pair[@]}"; do
      drive "$c" $((done_so_far + 1)) "$n" &
      loops+=($!)
    done
    for pid in "${loops[@]}"; do wait "$pid" || fail "requests to $k failed"; done
    loops=()
    for c in "${pair[@]}"; do sample "$c" "$n"; done
    say "$k: $n requests each ($((SECONDS - started)) s)"
    done_so_far=$n
  done
done

# Every sample of a configuration names the same worker.
for c in "${configs[@]}"; do
  [ "$(awk '{ print $2 }' "$work/$c.samples" | sort -u | wc -l)" -eq 1 ] ||
    fail "$c: the worker changed during the run ($(awk '{ print $2 }' "$work/$c.samples" | sort -u | tr '\n' ' '))"
done

# The servers stop (the workers log their event accounting as they end),
# then the collectors, then the readers give their counts.
stop_servers
for pid in "${readers[@]}"; do wait "$pid" 2>/dev/null || true; done
readers=()

echo "PHP $("$prefix/bin/php" -n -r 'echo PHP_VERSION;'), one worker per server, small.php (21 user calls)," \
  "requests one after another over one kept-alive connection"
for k in "${kinds[@]}"; do
  case $k in
    prefork) echo; echo "== Apache prefork (the engine's handler), one worker" ;;
    fpm) echo; echo "== PHP-FPM (static pool of 1) behind Apache event + proxy_fcgi" ;;
  esac
  printf '%10s  %22s  %22s  %15s  %13s\n' requests "VmRSS MB: none, probe" "VmHWM MB: none, probe" \
    "probe adds MB" "ratio RSS/HWM"
  paste -d' ' "$work/${k}_plain.samples" "$work/${k}_traced.samples" | awk '{
    printf "%10d  %10.2f  %10.2f  %10.2f  %10.2f  %+7.2f %+7.2f  %6.3f %6.3f\n", $1, $3 / 1024, $7 / 1024, $4 / 1024, $8 / 1024,
      ($7 - $3) / 1024, ($8 - $4) / 1024, $7 / $3, $8 / $4
  }'
  paste -d' ' "$work/${k}_plain.samples" "$work/${k}_traced.samples" | awk 'NR == 1 { p = $3; t = $7 } END {
    printf "VmRSS growth from the warm-up to the last checkpoint: %+d kB without the probe, %+d kB with it\n", $3 - p, $7 - t
  }'
  echo "tracing: $(cat "$work/${k}_traced/count") lines received by the collector" \
    "(44 per request and the connections' openings); accounting of $(accounting "${k}_traced")"
done
say "done in $((SECONDS - started)) s"
