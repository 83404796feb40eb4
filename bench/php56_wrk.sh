#!/usr/bin/env bash
# Requests per second of the real PHP 5.6 behind its two usual servers:
# Apache prefork (Debian's apache2 with the engine's PHP handler) and
# PHP-FPM (the engine's php-fpm, static pool, behind an Apache event front
# with proxy_fcgi), 2 workers each, every page driven by wrk -t2 -c2 over
# keep-alive connections. The pages: an empty one (request start and end
# only), one of 100 nested user calls, and, when the demo shop
# (examples/php-shop) is there, its pages against a real MariaDB, its
# payment and tax peers and Guzzle (bench/php56/shop.bash sets them up).
#
# Without the probe these are the baselines; the nested page is also given
# as a ratio to the empty one. The same pages are measured with the probe
# loaded and paused (its collector sends "pause" as soon as the probe
# connects) and with the probe tracing into orvo-collector (recording into a
# file), each as a ratio to the run without the probe, and the time each
# traced call adds is derived from the empty and nested pages. The shape is
# that of bench/serve_wrk.sh, which measures the stand-in engine.
#
# All servers run side by side (an idle one costs next to nothing) and the
# measurements are interleaved in rounds, each round starting with another
# configuration, so that a change in the machine's load falls on every
# configuration alike; each figure is the median of its rounds. After each
# traced run the recording is counted and emptied once the collector has
# written everything, so that its writing out to disk falls on no other
# configuration's run.
#
#   bench/php56_wrk.sh [PROBE_BUILD_DIR] [SECONDS] [ROUNDS] [SERVERS] [SHOP]
#
# PROBE_BUILD_DIR (default build-php56 in the project) holds orvo_php_agent.so
# built against this engine (-DORVO_ENGINE=php56) and orvo-collector; SECONDS
# (per wrk run) defaults to 10, ROUNDS to 3, SERVERS to "prefork fpm" (or
# one of them), SHOP to auto (the shop's pages when examples/php-shop is
# there; "no" leaves them out, "yes" requires them). The engine comes from
# scripts/php56.sh (built once per machine). Run as root, the servers'
# masters run as root and their workers as www-data; run as another user,
# all of it runs as that user. Apache keeps the connections alive, so each
# of wrk's two holds one prefork worker; behind the FPM front each request
# goes to whichever FPM worker is free.
#
# Reading the figures: the time added per request is what the rate implies
# with both workers busy (2 / rate); the empty page's (its frontend call and
# the per-request work) taken from the nested page's leaves that of the 100
# nested calls, which gives the time added per call. On a machine whose two
# cores the probe's own threads, the collector, the FPM front and wrk share
# with the workers, that time includes theirs (encoding, sending, receiving,
# recording), not only the interpreter's, and the rates move with whatever
# else the machine runs. The workers' CPU time per request (user + system,
# all their threads, the probe's included; not the collector's nor the
# front's) moves much less with the machine's other load: the same
# difference of it gives the CPU time added per call. After the servers
# stop, the lines the collectors recorded are given with the workers' event
# accounting, summed over the workers of each server (every event a worker
# produced was sent, dropped or cleared); paused should have produced none.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-php56}
seconds=${2:-10}
rounds=${3:-3}
kinds=(${4:-prefork fpm})
shop=${5:-auto}
say() { echo "php56_wrk: $*" >&2; }
fail() { say "$*"; exit 1; }

[[ $seconds =~ ^[1-9][0-9]*$ ]] || fail "SECONDS must be a positive number, not '$seconds'"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || fail "ROUNDS must be a positive number, not '$rounds'"
for k in "${kinds[@]}"; do
  [[ $k =~ ^(prefork|fpm)$ ]] || fail "SERVERS are prefork and/or fpm, not '$k'"
done
[[ $shop =~ ^(auto|yes|no)$ ]] || fail "SHOP is auto, yes or no, not '$shop'"
[ -d "$build" ] || fail "no probe build directory $build (configure one with -DORVO_ENGINE=php56)"
build=$(cd "$build" && pwd)
module=$build/orvo_php_agent.so
collector=$build/orvo-collector
[ -f "$module" ] || fail "no $module (build the orvo_php_agent target)"
[ -x "$collector" ] || fail "no $collector (build the orvo-collector target)"
command -v wrk >/dev/null || fail "wrk is missing (apt-get install wrk)"
prefix=$(bash "$root/scripts/php56.sh") || fail "scripts/php56.sh could not provide the engine"

work=$(mktemp -d /tmp/php56_wrk.XXXXXX)
chmod 0755 "$work"
docroot=$work/www/public
# shellcheck source=php56/servers.bash
source "$root/bench/php56/servers.bash"
# shellcheck source=php56/shop.bash
source "$root/bench/php56/shop.bash"
cleanup() {
  stop_servers
  stop_shop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
check_servers_tools

# The pages, readable by the workers: the empty page, and 100 user calls,
# each inside the one before.
mkdir -p "$docroot"
echo '<?php' >"$docroot/empty.php"
{
  echo '<?php'
  for i in $(seq 1 99); do echo "function level$i() { return level$((i + 1))(); }"; done
  echo 'function level100() { return 100; }'
  echo 'level1();'
} >"$docroot/nested.php"
pages=(/empty.php /nested.php)
if [ "$shop" != no ]; then
  if shop_available; then
    setup_shop "$work/www"
    pages+=("${shop_pages[@]}")
  elif [ "$shop" = yes ]; then
    fail "the shop is not there ($root/examples/php-shop)"
  else
    say "no examples/php-shop: measuring the empty and nested pages only"
  fi
fi
chmod -R a+rX "$work/www"

configs=()
for k in "${kinds[@]}"; do
  for mode in plain paused traced; do
    c=${k}_$mode
    configs+=("$c")
    new_config "$c"
    case $mode in
      plain) write_ini "$c" ;;
      paused) start_collector "$c" --on-connect '{"op":"pause"}'; write_ini "$c" "$port_collector" ;;
      traced) start_collector "$c"; write_ini "$c" "$port_collector" ;;
    esac
    start_server "$k" "$c" 2
  done
  wait_connected "${k}_paused"
  wait_connected "${k}_traced"
done

# Every worker of every server runs every page before anything is timed
# (and a paused worker has read the paused flag at its request start); a
# page that fails here is named with what it answered.
for c in "${configs[@]}"; do
  port_var="port_$c"
  for _ in 1 2 3 4; do
    for page in "${pages[@]}"; do
      code=$(curl -s -o "$work/answer" -w '%{http_code}' "http://127.0.0.1:${!port_var}$page" || true)
      [ "$code" = 200 ] || { head -c 2000 "$work/answer" >&2; fail "$c: $page answered $code, not 200"; }
    done
  done
done
hz=$(getconf CLK_TCK)

# A page's name as a file name and a label.
key_of() { echo "$1" | tr -c 'A-Za-z0-9\n' '_'; }

# After a traced run: waits until the workers have sent what they queued and
# the collector has written it (the recording stops growing), counts the
# lines and empties the file. Otherwise the kernel would write the
# recording's hundreds of megabytes out to disk during a later run, and its
# time would fall on whichever configuration runs then.
settle_recording() {
  local file=$work/$1/recording.jsonl size=-1 now
  for _ in $(seq 1 150); do
    now=$(stat -c %s "$file")
    [ "$now" = "$size" ] && break
    size=$now
    sleep 0.2
  done
  wc -l <"$file" >>"$work/$1.lines"
  : >"$file"
}

say "2 workers per server, wrk -t2 -c2 -d${seconds}s, $rounds rounds of ${#pages[@]} pages for ${configs[*]}"
started=$SECONDS
for round in $(seq 1 "$rounds"); do
  # Each round starts with another configuration, so that none always
  # follows the same one.
  shift_by=$(((round - 1) % ${#configs[@]}))
  order=("${configs[@]:shift_by}" "${configs[@]:0:shift_by}")
  for page in "${pages[@]}"; do
    key=$(key_of "$page")
    for c in "${order[@]}"; do
      port_var="port_$c"
      ticks=$(worker_ticks "$c")
      wrk -t2 -c2 -d"${seconds}s" "http://127.0.0.1:${!port_var}$page" >"$work/wrk.out" 2>&1 ||
        { cat "$work/wrk.out" >&2; fail "wrk failed ($c, $page)"; }
      ticks=$(($(worker_ticks "$c") - ticks))
      if grep -q 'Non-2xx\|Socket errors' "$work/wrk.out"; then
        cat "$work/wrk.out" >&2
        fail "$c answered $page with errors"
      fi
      sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$work/wrk.out" >>"$work/$c.$key.rates"
      requests=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' "$work/wrk.out")
      echo "$requests" >>"$work/$c.$key.requests"
      awk -v t="$ticks" -v hz="$hz" -v n="$requests" 'BEGIN { print t / hz / n * 1e6 }' >>"$work/$c.$key.cpu"
      [[ $c != *_traced ]] || settle_recording "$c"
    done
  done
  say "round $round of $rounds done ($((SECONDS - started)) s)"
done

# The servers stop first (their workers send what they queued and log their
# accounting), then the collectors, so that the recordings are complete.
stop_servers

echo "PHP $("$prefix/bin/php" -n -r 'echo PHP_VERSION;'), 2 workers per server," \
  "wrk -t2 -c2 -d${seconds}s, median of $rounds interleaved rounds"
for k in "${kinds[@]}"; do
  case $k in
    prefork) echo; echo "== Apache prefork (the engine's handler)" ;;
    fpm) echo; echo "== PHP-FPM (static pool) behind Apache event + proxy_fcgi" ;;
  esac
  printf '%-28s %10s %10s %8s %8s %9s %9s %9s %9s\n' page "plain r/s" "paused" ratio "tracing" ratio \
    "CPU us" "+paused" "+tracing"
  for page in "${pages[@]}"; do
    key=$(key_of "$page")
    for mode in plain paused traced; do
      printf -v "rate_$mode" '%s' "$(median "$work/${k}_$mode.$key.rates")"
      printf -v "cpu_$mode" '%s' "$(median "$work/${k}_$mode.$key.cpu")"
    done
    awk -v page="$page" -v p="$rate_plain" -v a="$rate_paused" -v t="$rate_traced" \
      -v cp="$cpu_plain" -v ca="$cpu_paused" -v ct="$cpu_traced" 'BEGIN {
      printf "%-28s %10.0f %10.0f %8.3f %8.0f %9.3f %9.1f %+9.1f %+9.1f\n", page, p, a, a / p, t, t / p, cp, ca - cp, ct - cp
    }'
    for mode in plain paused traced; do
      r="rate_$mode" u="cpu_$mode"
      printf -v "page_rate_${mode}_$key" '%s' "${!r}"
      printf -v "page_cpu_${mode}_$key" '%s' "${!u}"
    done
  done
  # Per call: the nested page's added time less the empty page's, / 100.
  value() { echo "${!1}"; }
  for mode in paused traced; do
    awk -v label="$mode" -v e="$(value "page_rate_${mode}__empty_php")" -v n="$(value "page_rate_${mode}__nested_php")" \
      -v pe="$page_rate_plain__empty_php" -v pn="$page_rate_plain__nested_php" \
      -v ce="$(value "page_cpu_${mode}__empty_php")" -v cn="$(value "page_cpu_${mode}__nested_php")" \
      -v pce="$page_cpu_plain__empty_php" -v pcn="$page_cpu_plain__nested_php" 'BEGIN {
      printf "%s, added per user call: %+.1f ns of time (from the rates), %+.1f ns of the workers'"'"' CPU\n",
        label, ((2 / n - 2 / pn) - (2 / e - 2 / pe)) / 100 * 1e9, ((cn - pcn) - (ce - pce)) / 100 * 1e3
    }'
  done
  lines=0
  [ -f "$work/${k}_traced.lines" ] && lines=$(awk '{ s += $1 } END { print s + 0 }' "$work/${k}_traced.lines")
  lines=$((lines + $(wc -l <"$work/${k}_traced/recording.jsonl")))
  echo "tracing: $lines lines recorded; accounting of $(accounting "${k}_traced")"
  echo "paused: $(wc -l <"$work/${k}_paused/recording.jsonl") lines recorded (connection openings only);" \
    "accounting of $(accounting "${k}_paused")"
done
say "done in $((SECONDS - started)) s"
