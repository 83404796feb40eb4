#!/usr/bin/env bash
# Requests per second of the real PHP 5.6 under Apache prefork (Debian's
# apache2 with the engine's PHP handler, 2 workers): an empty page (request
# start and end only) and a page of 100 nested user calls, each driven by
# wrk -t2 -c2 over keep-alive connections.
#
# Without the probe these are the baselines; the nested page is also given
# as a ratio to the empty one. The same pages are measured with the probe
# loaded and paused (its collector sends "pause" as soon as the probe
# connects) and with the probe tracing into orvo-collector (recording into a
# file), each as a ratio to the run without the probe, and the time each
# traced call adds is derived from the two pages. The shape is that of
# bench/serve_wrk.sh, which measures the stand-in engine.
#
# All three servers run side by side (an idle one costs next to nothing) and
# the measurements are interleaved in rounds, each round starting with
# another configuration, so that a change in the machine's load falls on
# every configuration alike; each figure is the median of its rounds. After
# each traced run the recording is counted and emptied once the collector
# has written everything, so that its writing out to disk falls on no
# other configuration's run.
#
#   bench/php56_wrk.sh [PROBE_BUILD_DIR] [SECONDS] [ROUNDS]
#
# PROBE_BUILD_DIR (default build-php56 in the project) holds orvo_php_agent.so
# built against this engine (-DORVO_ENGINE=php56) and orvo-collector; SECONDS
# (per wrk run) defaults to 10, ROUNDS to 3. The engine comes from
# scripts/php56.sh (built once per machine). Run as root, Apache's master runs
# as root and its workers as www-data; run as another user, all of it runs as
# that user. Apache keeps the connections alive, so each of wrk's two holds
# one worker.
#
# Reading the figures: the time added per request is what the rate implies
# with both workers busy (2 / rate); the empty page's (its frontend call and
# the per-request work) taken from the nested page's leaves that of the 100
# nested calls, which gives the time added per call. On a machine whose two
# cores the probe's own threads, the collector and wrk share with the
# workers, that time includes theirs (encoding, sending, receiving,
# recording), not only the interpreter's, and the rates move with whatever
# else the machine runs. The workers' CPU time per request (user + system,
# all their threads, the probe's included; not the collector's) moves much
# less with the machine's other load: the same difference of it gives the
# CPU time added per call. After the servers stop, the lines the collectors
# recorded are given (tracing: 2 per traced call, the page's own included)
# with the workers' event accounting, summed over the workers of each
# server (every event a worker produced was sent, dropped or cleared);
# paused should have produced none.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-php56}
seconds=${2:-10}
rounds=${3:-3}
say() { echo "php56_wrk: $*" >&2; }
fail() { say "$*"; exit 1; }

[[ $seconds =~ ^[1-9][0-9]*$ ]] || fail "SECONDS must be a positive number, not '$seconds'"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || fail "ROUNDS must be a positive number, not '$rounds'"
[ -d "$build" ] || fail "no probe build directory $build (configure one with -DORVO_ENGINE=php56)"
build=$(cd "$build" && pwd)
module=$build/orvo_php_agent.so
collector=$build/orvo-collector
apache=/usr/sbin/apache2
apache_modules=/usr/lib/apache2/modules
[ -f "$module" ] || fail "no $module (build the orvo_php_agent target)"
[ -x "$collector" ] || fail "no $collector (build the orvo-collector target)"
command -v wrk >/dev/null || fail "wrk is missing (apt-get install wrk)"
command -v curl >/dev/null || fail "curl is missing (apt-get install curl)"
[ -x "$apache" ] || fail "no $apache (apt-get install apache2)"
for m in mpm_prefork authz_core mime dir; do
  [ -f "$apache_modules/mod_$m.so" ] || fail "no $apache_modules/mod_$m.so"
done

prefix=$(bash "$root/scripts/php56.sh") || fail "scripts/php56.sh could not provide the engine"
handler=$prefix/libexec/libphp5.so
[ -f "$handler" ] || fail "no PHP handler for Apache at $handler"
"$prefix/bin/php" -n -d "extension=$module" -r 'exit(extension_loaded("orvo_php_agent") ? 0 : 1);' \
  >/dev/null 2>&1 || fail "$module does not load into $prefix/bin/php (built against another engine?)"

# The workers' user: www-data when run as root (Apache refuses to serve as
# root), nobody without it; as another user there is no switch.
user=
if [ "$(id -u)" -eq 0 ]; then
  if id www-data >/dev/null 2>&1; then user=www-data; else user=nobody; fi
fi

work=$(mktemp -d /tmp/php56_wrk.XXXXXX)
chmod 0755 "$work"
servers=()
collectors=()
cleanup() {
  local pid
  for pid in "${servers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  for pid in "${collectors[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The pages, readable by the workers: the empty page, and 100 user calls,
# each inside the one before.
docroot=$work/www
mkdir -p "$docroot"
echo '<?php' >"$docroot/empty.php"
{
  echo '<?php'
  for i in $(seq 1 99); do echo "function level$i() { return level$((i + 1))(); }"; done
  echo 'function level100() { return 100; }'
  echo 'level1();'
} >"$docroot/nested.php"
chmod 0755 "$docroot"
chmod 0644 "$docroot"/*.php

# A loopback port nobody listens on (Apache cannot be told to take any
# free one and say which).
free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  fail "no free port found"
}

# Waits until the file $1 has a line matching the sed expression $2 and
# prints what it captures.
wait_for_line() {
  local found=
  for _ in $(seq 1 200); do
    found=$(sed -n "$2" "$1" 2>/dev/null)
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.05
  done
  return 1
}

# Starts the collector of configuration $1 (further arguments go to it),
# recording into $work/$1/recording.jsonl; sets port_collector.
start_collector() {
  local name=$1
  shift
  "$collector" --port 0 --out "$work/$name/recording.jsonl" "$@" </dev/null \
    >"$work/$name/collector.stdout" 2>&1 &
  collectors+=($!)
  port_collector=$(wait_for_line "$work/$name/collector.stdout" 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p') ||
    { cat "$work/$name/collector.stdout" >&2; fail "the collector ($name) did not start"; }
}

# Starts the Apache of configuration $1 with the php.ini in $work/$1; sets
# port_$1.
start_server() {
  local name=$1 run=$work/$1 port
  port=$(free_port)
  {
    echo "ServerRoot $run"
    echo "Listen 127.0.0.1:$port"
    echo "ServerName 127.0.0.1"
    echo "PidFile $run/apache.pid"
    echo "DefaultRuntimeDir $run"
    echo "ErrorLog $run/apache-error.log"
    echo "LogLevel warn"
    echo "LoadModule mpm_prefork_module $apache_modules/mod_mpm_prefork.so"
    echo "LoadModule authz_core_module $apache_modules/mod_authz_core.so"
    echo "LoadModule mime_module $apache_modules/mod_mime.so"
    echo "LoadModule dir_module $apache_modules/mod_dir.so"
    echo "TypesConfig /etc/mime.types"
    [ -n "$user" ] && printf 'User %s\nGroup %s\n' "$user" "$user"
    echo "KeepAlive On"
    echo "MaxKeepAliveRequests 0"
    echo "KeepAliveTimeout 60"
    echo "Timeout 60"
    echo "DocumentRoot $docroot"
    echo "<Directory $docroot>"
    echo "  Require all granted"
    echo "  AllowOverride None"
    echo "</Directory>"
    echo "LoadModule php5_module $handler"
    echo "StartServers 2"
    echo "MinSpareServers 2"
    echo "MaxSpareServers 2"
    echo "ServerLimit 2"
    echo "MaxRequestWorkers 2"
    echo "MaxConnectionsPerChild 0"
    echo "GracefulShutdownTimeout 10"
    echo '<FilesMatch "\.php$">'
    echo "  SetHandler application/x-httpd-php"
    echo "</FilesMatch>"
    echo "PHPINIDir $run"
  } >"$run/httpd.conf"
  # A process group of its own (job control on for this one job): Apache's
  # master ends its whole group when it stops, which would otherwise take
  # this script with it. Not a session of its own (setsid): with the
  # kernel's automatic scheduling groups, each session gets an equal share
  # of a busy machine's CPU, and the servers' rates would follow the
  # scheduler's groups rather than the work each does.
  set -m
  "$apache" -f "$run/httpd.conf" -DFOREGROUND </dev/null >"$run/apache.stdout" 2>"$run/apache.stderr" &
  set +m
  servers+=($!)
  local pid=$!
  printf -v "pid_$name" '%s' "$pid"
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    if curl -sf -o /dev/null "http://127.0.0.1:$port/empty.php"; then
      printf -v "port_$name" '%s' "$port"
      return 0
    fi
    sleep 0.05
  done
  cat "$run/apache.stderr" "$run/apache-error.log" >&2 2>/dev/null || true
  fail "Apache ($name) did not start"
}

# Writes the php.ini of configuration $1; with a second argument, the
# collector's port, it loads the probe and points it there. logLevel 2
# (info) is for the workers' event accounting lines at their exit.
write_ini() {
  local run=$work/$1
  {
    printf 'date.timezone = UTC\nerror_reporting = E_ALL\ndisplay_errors = 1\nhtml_errors = 0\nlog_errors = 0\n'
    [ $# -lt 2 ] || printf 'extension = %s\norvo_php_agent.logdir = %s\norvo_php_agent.collectorPort = %s\norvo_php_agent.logLevel = 2\n' \
      "$module" "$run/log" "$2"
  } >"$run/php.ini"
  chmod 0644 "$run/php.ini"
}

wait_connected() {
  wait_for_line "$work/$1/recording.jsonl" '/"op":"commandConn"/p' >/dev/null ||
    fail "the probe ($1) did not connect to its collector"
}

configs=(plain paused traced)
for c in "${configs[@]}"; do
  mkdir -p "$work/$c/log"
  chmod 0755 "$work/$c"
  # The workers write their own log files here.
  chmod 0777 "$work/$c/log"
done
write_ini plain
start_server plain
start_collector paused --on-connect '{"op":"pause"}'
write_ini paused "$port_collector"
start_server paused
start_collector traced
write_ini traced "$port_collector"
start_server traced
wait_connected paused
wait_connected traced

# Every worker of every server runs both pages before anything is timed
# (and a paused worker has read the paused flag at its request start).
for c in "${configs[@]}"; do
  port_var="port_$c"
  for _ in 1 2 3 4; do
    curl -sf "http://127.0.0.1:${!port_var}/nested.php" >/dev/null
    curl -sf "http://127.0.0.1:${!port_var}/empty.php" >/dev/null
  done
done

# CPU clock ticks (user + system) the workers of the Apache whose master
# is $1 have used so far, every thread of theirs included.
worker_ticks() {
  local child total=0 stat
  for child in $(ps -o pid= --ppid "$1"); do
    stat=$(cat "/proc/$child/stat" 2>/dev/null) || continue
    total=$((total + $(echo "$stat" | awk '{ sub(/^.*\) /, ""); print $12 + $13 }')))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# After a traced run: waits until the workers have sent what they queued and
# the collector has written it (the recording stops growing), counts the
# lines and empties the file. Otherwise the kernel would write the
# recording's hundreds of megabytes out to disk during a later run, and its
# time would fall on whichever configuration runs then.
recorded_lines=0
settle_recording() {
  local file=$work/traced/recording.jsonl size=-1 now
  for _ in $(seq 1 150); do
    now=$(stat -c %s "$file")
    [ "$now" = "$size" ] && break
    size=$now
    sleep 0.2
  done
  recorded_lines=$((recorded_lines + $(wc -l <"$file")))
  : >"$file"
}

say "2 workers per server, wrk -t2 -c2 -d${seconds}s, $rounds rounds of empty and nested for ${configs[*]}"
started=$SECONDS
for round in $(seq 1 "$rounds"); do
  # Each round starts with another configuration, so that none always
  # follows the same one.
  shift_by=$(((round - 1) % ${#configs[@]}))
  order=("${configs[@]:shift_by}" "${configs[@]:0:shift_by}")
  for page in empty nested; do
    for c in "${order[@]}"; do
      port_var="port_$c" pid_var="pid_$c"
      ticks=$(worker_ticks "${!pid_var}")
      wrk -t2 -c2 -d"${seconds}s" "http://127.0.0.1:${!port_var}/$page.php" >"$work/wrk.out" 2>&1 ||
        { cat "$work/wrk.out" >&2; fail "wrk failed ($c, $page)"; }
      ticks=$(($(worker_ticks "${!pid_var}") - ticks))
      if grep -q 'Non-2xx\|Socket errors' "$work/wrk.out"; then
        cat "$work/wrk.out" >&2
        fail "$c answered $page.php with errors"
      fi
      sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$work/wrk.out" >>"$work/$c.$page.rates"
      requests=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' "$work/wrk.out")
      echo "$requests" >>"$work/$c.$page.requests"
      awk -v t="$ticks" -v hz="$hz" -v n="$requests" 'BEGIN { print t / hz / n * 1e6 }' >>"$work/$c.$page.cpu"
      [ "$c" != traced ] || settle_recording
    done
  done
  say "round $round of $rounds done ($((SECONDS - started)) s)"
done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for c in "${configs[@]}"; do
  for page in empty nested; do
    printf -v "${page}_$c" '%s' "$(median "$work/$c.$page.rates")"
    printf -v "${page}_cpu_$c" '%s' "$(median "$work/$c.$page.cpu")"
  done
done

echo "PHP $("$prefix/bin/php" -n -r 'echo PHP_VERSION;') under Apache prefork, 2 workers," \
  "wrk -t2 -c2 -d${seconds}s, median of $rounds interleaved rounds"
echo "no module:"
printf '  empty page:            %10.0f requests/s\n' "$empty_plain"
awk -v e="$empty_plain" -v n="$nested_plain" \
  'BEGIN { printf "  100 nested calls:      %10.0f requests/s  (%.3f of the empty page)\n", n, n / e }'
awk -v e="$empty_cpu_plain" -v n="$nested_cpu_plain" \
  'BEGIN { printf "  workers'"'"' CPU:          %10.1f us per empty page, %.1f us per nested page\n", e, n }'

# $1 label, $2/$3 its rates, $4/$5 its workers' CPU per request; ratios
# are to the run without the module.
report() {
  awk -v label="$1" -v e="$2" -v n="$3" -v pe="$empty_plain" -v pn="$nested_plain" \
    -v ce="$4" -v cn="$5" -v pce="$empty_cpu_plain" -v pcn="$nested_cpu_plain" 'BEGIN {
    printf "%s:\n", label
    printf "  empty page:            %10.0f requests/s  ratio %.3f  (%+.1f us per request)\n", e, e / pe, (2 / e - 2 / pe) * 1e6
    printf "  100 nested calls:      %10.0f requests/s  ratio %.3f  (%+.1f us per request)\n", n, n / pn, (2 / n - 2 / pn) * 1e6
    printf "  added per call:        %+10.1f ns  (nested page'"'"'s added time less the empty page'"'"'s, / 100)\n", ((2 / n - 2 / pn) - (2 / e - 2 / pe)) / 100 * 1e9
    printf "  workers'"'"' CPU:          %10.1f us per empty page (%+.1f), %.1f us per nested page (%+.1f)\n", ce, ce - pce, cn, cn - pcn
    printf "  CPU added per call:    %+10.1f ns  (the same difference, of the workers'"'"' CPU time)\n", ((cn - pcn) - (ce - pce)) / 100 * 1e3
  }'
}
report "module paused" "$empty_paused" "$nested_paused" "$empty_cpu_paused" "$nested_cpu_paused"
report "module tracing into orvo-collector" "$empty_traced" "$nested_traced" "$empty_cpu_traced" "$nested_cpu_traced"

# The servers stop first (their workers send what they queued and log their
# accounting), then the collectors, so that the recordings are complete.
for pid in "${servers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
servers=()
for pid in "${collectors[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
collectors=()

# The workers' accounting lines, summed; "none" when no worker logged one.
accounting() {
  cat "$work/$1/log"/orvo_php_agent_*-*.log 2>/dev/null |
    grep -o 'event accounting: produced [0-9]* sent [0-9]* dropped [0-9]* cleared [0-9]*' |
    awk '{ p += $4; s += $6; d += $8; c += $10; n++ }
         END { if (n) printf "%d workers: produced %d sent %d dropped %d cleared %d", n, p, s, d, c; else print "none" }'
}
total() { awk '{ s += $1 } END { print s + 0 }' "$@"; }
empty_requests=$(total "$work/traced.empty.requests")
nested_requests=$(total "$work/traced.nested.requests")
# 2 lines for the page itself, 2 per call; the warm-up's 4 of each page.
expected=$((2 * (empty_requests + 4) + 202 * (nested_requests + 4)))
echo "tracing: $((recorded_lines + $(wc -l <"$work/traced/recording.jsonl"))) lines recorded (about $expected for the" \
  "requests wrk counted, plus connection openings); accounting of $(accounting traced)"
echo "paused: $(wc -l <"$work/paused/recording.jsonl") lines recorded (connection openings only);" \
  "accounting of $(accounting paused)"
say "done in $((SECONDS - started)) s"
