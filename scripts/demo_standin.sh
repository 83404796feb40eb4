#!/usr/bin/env bash
# The demo's fast path, run by `bash scripts/demo.sh --standin`: the same
# shop as a standin-php scenario (examples/shop), served by the stand-in
# engine instead of the real PHP. It sets up and builds as scripts/build.sh
# does, starts orvo-collector on a free local port, serves the scenario with
# standin-php and the probe, sends real HTTP requests over the shop's pages,
# stops both, and shows what the collector recorded: a summary, one
# request's call tree, and the files it wrote (HTML report, Chrome trace,
# OTLP spans).
#
#   bash scripts/demo.sh --standin [--requests N] [--workers N] [--keep-running]
#                        [--shop-port P] [--out DIR] [--no-build] [--build-dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source "$root/scripts/demo_common.bash"

usage() {
  cat <<'TXT'
usage: bash scripts/demo.sh --standin [options]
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
parse_options build "$@"

if [ "$build" = 1 ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" --target orvo_php_agent standin-php orvo-collector
fi
collector_bin=$build_dir/orvo-collector
standin_bin=$build_dir/standin-php
module=$build_dir/orvo_php_agent.so
require_built "$collector_bin" "$standin_bin" "$module"

prepare_out logs statuses recording.jsonl report.html trace.json otlp.json view.txt fatal.txt php.ini shop.json \
  shop.out shop.err collector.in collector.out collector.err

collector_pid=""
shop_pid=""

# Whatever happens, nothing this script started outlives it.
trap 'cleanup shop_pid:10:group collector_pid:5' EXIT

start_collector

# ---- the shop: its php.ini with the lines of this run added, and its
# scenario with the number of workers asked for.
write_php_ini examples/shop/php.ini "$out/php.ini" "$module"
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

wait_for_probe

echo "Demo shop at http://$shop_addr/ ($workers prefork workers), collector on 127.0.0.1:$collector_port"

send_requests

if [ "$keep" = 1 ]; then
  cat <<TXT

The shop keeps running at http://$shop_addr/ (try /, /catalog, /product?id=17,
/checkout, /search?q=lamp, /orders, /admin/report, /logout). Every page is
traced; HTML pages carry the browser snippet right after <head> (view the
page source). The collector records to $recording
Press Ctrl-C to stop both and see the result.
TXT
  serve_until_interrupted
  trap - INT TERM
  echo
fi

stop_shop_and_collector

# ---- what was recorded
tally_run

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

print_requests_and_events
if [ -n "$produced_lines" ]; then
  total_of() { echo "$produced_lines" | { grep -oE "$1[ =:]+[0-9]+" || true; } | awk '{gsub(/[^0-9]/, ""); s += $0} END {print s + 0}'; }
  print_accounting "$(total_of produced)" "$(total_of cleared)"
else
  echo "accounting this probe does not log how many events it produced and cleared, so"
  echo "           produced = delivered + dropped + cleared cannot be checked exactly here;"
  echo "           dropped counts the probe's log lines about events it lost (none means 0)"
fi
echo "processes  shop exit status $shop_status, collector exit status $collector_status"
print_views

print_files
cat <<TXT

== Run again
  bash scripts/demo.sh --standin --no-build --requests 1000 --workers 4
  bash scripts/demo.sh --standin --no-build --keep-running --shop-port 8080   (browse http://127.0.0.1:8080/)
  the shop's settings: examples/shop/php.ini; its pages: examples/shop/shop.json
TXT
echo "(demo done in $((SECONDS - started)) s)"
