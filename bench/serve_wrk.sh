#!/usr/bin/env bash
# Requests per second of standin-php's serve mode, without any extension:
# an empty route (request start and end only) and a route of 100 nested
# user calls, each driven by wrk over keep-alive connections against 2
# workers. These are the baselines a module's overhead is measured
# against; the nested route is also given as a ratio to the empty one,
# both measured in the same run.
#
#   bench/serve_wrk.sh [BUILD_DIR] [SECONDS] [MODEL]
#
# BUILD_DIR defaults to build, SECONDS to 10, MODEL (prefork or fpm) to prefork.
set -euo pipefail

build=${1:-build}
seconds=${2:-10}
model=${3:-prefork}
binary="$build/standin-php"
[ -x "$binary" ] || { echo "serve_wrk: no $binary (build the standin-php target first)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "serve_wrk: wrk is missing (apt-get install wrk)" >&2; exit 2; }

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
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
: > "$work/php.ini"

"$binary" -c "$work/php.ini" --serve 127.0.0.1:0 "$work/app.json" 2> "$work/stderr" &
server=$!
port=
for _ in $(seq 1 200); do
  port=$(sed -n 's/^standin-php: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/stderr")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "serve_wrk: the server did not start:" >&2; cat "$work/stderr" >&2; exit 1; }
curl -sf "http://127.0.0.1:$port/nested" > /dev/null

rate() {
  wrk -t2 -c2 -d"${seconds}s" "http://127.0.0.1:$port/$1" | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'
}
empty=$(rate empty)
nested_rate=$(rate nested)
echo "model $model, 2 workers, wrk -t2 -c2 -d${seconds}s, no extension"
printf 'empty route:           %10.0f requests/s\n' "$empty"
awk -v e="$empty" -v n="$nested_rate" \
  'BEGIN { printf "100 nested calls:      %10.0f requests/s  (%.3f of the empty route)\n", n, n / e }' 
