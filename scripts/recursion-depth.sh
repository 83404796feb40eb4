#!/usr/bin/env bash
# How deep a PHP recursion gets in standin-php before its request ends, with
# and without the module: a request whose function calls itself for ever
# ends with the memory-limit fatal error while the limit is what stops it;
# past some limit it ends otherwise (a crash, or the module's stack guard).
# The script finds that limit by bisection and reports the call depth there
# (each call is charged the stand-in's 16 KiB frame cost plus a few small
# blocks, so the depth is the limit over about 16.5 KiB).
#
#   scripts/recursion-depth.sh [BUILD_DIR] [MODULE.so ...]
#
# Without module arguments it measures the stand-in alone and the build's
# own module, paused (no collector) and tracing (a collector running).
set -euo pipefail
ulimit -c 0  # the crashes are expected: no core files

build=$(cd "${1:-build}" && pwd)
shift || true
modules=("$@")
[ ${#modules[@]} -eq 0 ] && modules=("$build/orvo_php_agent.so")

work=$(mktemp -d)
collector_pid=""
cleanup() {
  [ -n "$collector_pid" ] && kill "$collector_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/app.json" <<'EOF'
{"process_model": "prefork", "workers": 1,
 "functions": {"recurse": {"user": true, "file": "/var/www/html/lib/r.php", "body": [{"call": "recurse"}]}},
 "requests": [
   {"file": "/var/www/html/index.php", "server": {"SCRIPT_NAME": "/index.php"}, "body": [{"call": "recurse"}],
    "wait_for": {"file": "WORK/ready", "timeout_ms": 10000}},
   {"file": "/var/www/html/after.php", "server": {"SCRIPT_NAME": "/after.php"}, "body": [{"echo": "[after]"}]}]}
EOF

sed -i "s#WORK/#$work/#" "$work/app.json"
per_call=16520  # bytes charged per call: 16 KiB and the frame's own blocks

connections() {
  local n
  n=$(grep -c commandConn "$work/recorded" 2>/dev/null)
  echo "${n:-0}"
}

# Runs the recursion with the ini text given and memory_limit = $2 KiB;
# prints memory, guard, crash or other.
outcome() {
  printf '%s\nmemory_limit = %sK\n' "$1" "$2" > "$work/php.ini"
  rm -f "$work/responses.json" "$work/ready"
  local rc=0 before
  before=$(connections)
  timeout 60 "$build/standin-php" -c "$work/php.ini" "$work/app.json" \
    --responses "$work/responses.json" > /dev/null 2> "$work/err" &
  local pid=$!
  # While tracing, the recursion starts once the probe's command connection
  # is up (until then the probe is paused).
  if [ -n "$collector_pid" ]; then
    for _ in $(seq 100); do
      [ "$(connections)" -gt "$before" ] && break
      sleep 0.05
    done
  fi
  touch "$work/ready"
  wait $pid || rc=$?
  local first
  first=$(head -n 1 "$work/responses.json" 2>/dev/null || true)
  if [ $rc -ne 0 ]; then echo crash
  elif [[ $first == *"Allowed memory size"* ]]; then echo memory
  elif [[ $first == *"Call stack nearly exhausted"* ]]; then echo guard
  else echo other
  fi
}

# Bisects the limit (in KiB) between one that ends at the memory limit and
# one that does not; prints the depth reached and how the request ends.
measure() {
  local label=$1 ini=$2
  local lo=16384 hi=1048576 end
  if [ "$(outcome "$ini" $lo)" != memory ]; then
    echo "$label: already ends otherwise at ${lo}K"
    return
  fi
  end=$(outcome "$ini" $hi)
  if [ "$end" = memory ]; then
    echo "$label: memory-limit fatal error up to ${hi}K at least"
    return
  fi
  while [ $((hi - lo)) -gt 16 ]; do
    local mid=$(((lo + hi) / 2))
    local got
    got=$(outcome "$ini" $mid)
    if [ "$got" = memory ]; then lo=$mid; else hi=$mid; end=$got; fi
  done
  printf '%s: memory-limit fatal error up to about %d calls (%dK); deeper: %s\n' \
    "$label" $((lo * 1024 / per_call)) "$lo" "$end"
}

measure "stand-in alone" ""

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
for module in "${modules[@]}"; do
  base="extension = $module
orvo_php_agent.logdir = $work"
  measure "$(basename "$module"), paused (no collector)" "$base
orvo_php_agent.collectorPort = 1"
  "$build/orvo-collector" --port "$port" --out "$work/recorded" > /dev/null 2>&1 &
  collector_pid=$!
  sleep 0.5
  measure "$(basename "$module"), tracing" "$base
orvo_php_agent.collectorPort = $port"
  kill "$collector_pid" 2>/dev/null || true
  wait "$collector_pid" 2>/dev/null || true
  collector_pid=""
done
