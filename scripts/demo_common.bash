# What both demos do the same way, sourced by scripts/demo.sh (the real
# PHP 5.6 under Apache) and scripts/demo_standin.sh (the stand-in engine).
# They differ in how the shop is built, served and stopped and in how the
# probe's event accounting is read; everything around that (the options,
# the collector, the request mix, the stopping order, the summary) is here
# so that the two demos cannot drift apart.
#
# The functions share the demo's state through these globals, set by the
# script or by the functions below: requests workers keep build build_dir
# out shop_port, recording started, collector_bin collector_pid
# collector_port, shop_pid shop_addr family_pid, lanes, shop_status
# collector_status, and the tallies of the summary. The script defines
# usage() before parse_options runs.

# ---- options

number() { [[ "$2" =~ ^[0-9]+$ ]] || { echo "demo.sh: $1 needs a number, got '$2'" >&2; exit 2; }; }

# Reads the options both demos take; the first argument is the default
# build directory. The build directory is made and made absolute, and the
# output directory defaults to BUILD/demo.
parse_options() {
  requests=300
  workers=2
  keep=0
  build=1
  build_dir=$1
  out=""
  shop_port=0
  shift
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
}

# Stops the demo unless every file named exists.
require_built() {
  local f
  for f in "$@"; do
    [ -e "$f" ] || { echo "demo.sh: $f is missing; run without --no-build" >&2; exit 1; }
  done
}

# Makes the output directory absolute and removes what an earlier run left
# there, by name only: the directory may hold more. Starts the demo's clock.
prepare_out() {
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  local f
  for f in "$@"; do
    rm -rf "${out:?}/$f"
  done
  mkdir -p "$out/logs" "$out/statuses"
  recording=$out/recording.jsonl
  started=$SECONDS
}

# ---- processes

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

# Whatever happens, nothing the demo started outlives it: called on exit
# with the servers to stop, in order, each as PIDVAR:SECONDS[:group] (the
# variable holding its pid, empty once stopped; its grace period; whether
# to kill its process group). The request lanes go first.
lanes=()
cleanup() {
  local pid spec var seconds group
  exec 3>&- 2>/dev/null || true
  for pid in "${lanes[@]}"; do kill "$pid" 2>/dev/null || true; done
  for spec in "$@"; do
    IFS=: read -r var seconds group <<<"$spec"
    if [ -n "${!var}" ]; then stop_process "${!var}" "$seconds" "$group" || true; fi
  done
  remove_segments
}

# The probe's shared segments outlive the server by design (a restarted
# server takes them over); a demo leaves none behind. family_pid is the
# server's first process, whose pid names them.
family_pid=""
remove_segments() {
  [ -n "$family_pid" ] || return 0
  local suffix
  suffix=$(printf '%05u' "$family_pid")
  rm -f "/dev/shm/APMPhpSharedDataSHMSeg_$suffix" "/dev/shm/APMPhpBlacklistSHMSeg_$suffix"
}

# ---- the collector and the probe

# Starts the collector on a free port. Its standard input stays open (fd 3):
# lines written there go to the probe's command connection. It and the
# servers run in sessions of their own, so that a Ctrl-C at the terminal
# reaches the script alone, which then stops them in order.
start_collector() {
  mkfifo "$out/collector.in"
  setsid "$collector_bin" --port 0 --out "$recording" --summary <"$out/collector.in" >"$out/collector.out" 2>"$out/collector.err" &
  collector_pid=$!
  exec 3>"$out/collector.in"
  if ! wait_until 10 collector_listening; then
    echo "demo.sh: orvo-collector did not start:" >&2
    cat "$out/collector.err" >&2
    exit 1
  fi
  collector_port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$out/collector.out" | head -1)
}
collector_listening() { grep -q '^listening on ' "$out/collector.out" 2>/dev/null; }

# Writes the shop's php.ini (from `source`) to `target` with the lines of
# this run added: the probe, its collector and its log directory.
write_php_ini() {
  local source=$1 target=$2 module=$3
  {
    cat "$source"
    echo
    echo "; added by scripts/demo.sh for this run"
    echo "extension = $module"
    echo "orvo_php_agent.collectorPort = $collector_port"
    echo "orvo_php_agent.logdir = $out/logs"
  } >"$target"
}

# The probe traces once the collector steers it: its command connection is
# up and has answered a "speak".
wait_for_probe() {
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
}
recorded() { grep -q "$1" "$recording" 2>/dev/null; }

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
answered() { cat "$out"/statuses/*.codes | wc -l; }
# On a terminal the progress line is rewritten in place; in a log, a line
# every tenth of the run.
progress() {
  local n; n=$(answered)
  if [ -t 1 ]; then
    printf '\r  requests %d/%d' "$n" "$requests"
  elif [ $((n * 10 / requests)) -gt $shown ]; then
    shown=$((n * 10 / requests))
    printf '  requests %d/%d\n' "$n" "$requests"
  fi
}
# Sends the requests over shop_addr and waits for every lane. The lanes'
# pids stay in `lanes` while they run, for the script's cleanup.
send_requests() {
  local l pid running drive_start=$SECONDS shown=-1
  lanes=()
  for ((l = 0; l < workers && l < requests; ++l)); do
    : >"$out/statuses/lane$l.codes"
    lane "$l" &
    lanes+=($!)
  done
  while :; do
    running=0
    for pid in "${lanes[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
    progress
    [ $running = 1 ] || break
    sleep 0.2
  done
  for pid in "${lanes[@]}"; do wait "$pid" || true; done
  lanes=()
  progress
  [ -t 1 ] && echo
  echo "  $(answered) requests in $((SECONDS - drive_start)) s"
}

# With --keep-running: serves until Ctrl-C (or SIGTERM) or until the shop
# ends. The caller sets its own signal traps again afterwards.
serve_until_interrupted() {
  stop_requested=0
  trap 'stop_requested=1' INT TERM
  while [ $stop_requested = 0 ] && kill -0 "$shop_pid" 2>/dev/null; do sleep 0.5; done
}

# ---- stop: the shop first (its workers send what they still hold as they
# shut down), then the collector once every connection of the probe has
# closed, so that everything sent is recorded. Sets shop_status and
# collector_status.
stop_shop_and_collector() {
  shop_status=0
  stop_process "$shop_pid" 30 group || shop_status=$?
  shop_pid=""
  wait_until 15 all_read ||
    echo "demo.sh: the collector still had $(($(open_connections) - 1)) connections open; stopping it anyway" >&2
  exec 3>&-
  collector_status=0
  stop_process "$collector_pid" 15 || collector_status=$?
  collector_pid=""
}
# The collector closes a connection once it has read it to the end; its
# listening socket stays.
open_connections() { find "/proc/$collector_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
all_read() { [ "$(open_connections)" -le 1 ]; }

# ---- what was recorded

summary_value() { sed -n "s/^$1=//p" "$out/collector.out" | head -1; }

# Reads the collector's summary (fnC, fnR, err, invalid, delivered), the
# answers the requests got (statuses, transfers, failed), and writes the
# views: the first checkout's tree with the reports (view.txt, traced;
# view_which names the request shown), and the tree of a request that
# failed deep down without the summary again (fatal.txt).
tally_run() {
  # A short run may have sent no checkout: then the first request's tree,
  # since the view refuses a request the recording does not hold.
  local view_of=/checkout
  view_which="first checkout's"
  if ! grep -q '/checkout' "$recording" 2>/dev/null; then
    view_of=1
    view_which="first request's"
  fi
  fnC=$(summary_value total.fnC); fnR=$(summary_value total.fnR); err=$(summary_value total.err)
  invalid=$(summary_value total.invalid)
  delivered=$(( ${fnC:-0} + ${fnR:-0} + ${err:-0} ))

  "$collector_bin" view "$recording" --top 5 --request "$view_of" \
    --html "$out/report.html" --chrome-trace "$out/trace.json" --otlp "$out/otlp.json" >"$out/view.txt" ||
    { echo "demo.sh: the view failed" >&2; exit 1; }
  traced=$(sed -n 's/^requests   \([0-9]*\).*/\1/p' "$out/view.txt" | head -1)
  "$collector_bin" view "$recording" --top 1 --request /admin/report 2>/dev/null |
    sed -n '/^request [0-9]*  GET \/admin\/report/,$p' >"$out/fatal.txt" || true

  statuses=$(cat "$out"/statuses/*.codes | sort | uniq -c | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}')
  transfers=$(answered)
  failed=$(cat "$out"/statuses/*.codes | awk '$1 == "000" {n++} END {print n + 0}')
}

# The summary's first lines; `dropped` is the script's own count.
print_requests_and_events() {
  echo
  echo "== Summary"
  echo "requests   $requests sent, $((transfers - failed)) answered ($statuses), ${traced:-0} traced$([ "$keep" = 1 ] && echo ' (yours included)')"
  echo "events     $delivered delivered to the collector (calls ${fnC:-0}, returns ${fnR:-0}, errors ${err:-0}), $dropped dropped, ${invalid:-0} not JSON"
}

# The accounting line: every event the probe produced must have reached
# the collector, been dropped (and counted) or been cleared. Takes produced,
# cleared and what the script adds after the verdict.
print_accounting() {
  local produced=$1 cleared=$2 more=${3-} check="differs"
  [ "$produced" -eq $((delivered + dropped + cleared)) ] && check="holds"
  echo "accounting produced $produced = delivered $delivered + dropped $dropped + cleared $cleared: $check$more"
}

print_views() {
  echo
  echo "== What the collector recorded (orvo-collector view, the $view_which tree)"
  echo
  cat "$out/view.txt"
  if [ -s "$out/fatal.txt" ]; then
    echo
    echo "== A request that ended in a fatal error (--request /admin/report)"
    echo
    cat "$out/fatal.txt"
  fi
}

# The files every demo writes; the script lists its own after them.
print_files() {
  cat <<TXT

== Files (in $out)
  report.html        the HTML report: request list and waterfalls; open it in a browser
  trace.json         Chrome trace events: open in ui.perfetto.dev, chrome://tracing or speedscope
  otlp.json          OTLP JSON spans: curl -H 'Content-Type: application/json' --data-binary @otlp.json http://COLLECTOR:4318/v1/traces
  recording.jsonl    every line the probe sent; read it again with
                     $collector_bin view $recording --request N
  logs/              the probe's own log files
TXT
}
