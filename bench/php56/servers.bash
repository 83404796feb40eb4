# Sourced by the bench/php56_*.sh scripts: the real PHP 5.6 behind Apache
# prefork (the engine's handler in each worker) or PHP-FPM (the engine's
# php-fpm, static pool, behind an Apache event front with proxy_fcgi, the
# way sites run it), each server with its own php.ini and, for the probe,
# its own orvo-collector.
#
# The sourcing script sets: root, module, collector, prefix, work (0755),
# docroot (readable by the workers), and the functions say and fail. Every
# configuration NAME lives in $work/NAME (php.ini, logs, recording, server
# files). Optional: server_env, lines of "NAME VALUE" handed to the pages as
# server variables (SetEnv; proxy_fcgi passes them on as FastCGI params);
# docroot_extra, a line for the document root's <Directory>; ini_base, a
# php.ini whose settings every configuration's php.ini starts with.
# The script's EXIT trap calls stop_servers.

apache=/usr/sbin/apache2
apache_modules=/usr/lib/apache2/modules
php_fpm=$prefix/sbin/php-fpm
handler=$prefix/libexec/libphp5.so
server_env=${server_env:-}
docroot_extra=${docroot_extra:-}
ini_base=${ini_base:-}
servers=()    # the servers' main processes (Apache masters, FPM masters, fronts)
fpm_masters=()
collectors=()

check_servers_tools() {
  command -v curl >/dev/null || fail "curl is missing (apt-get install curl)"
  [ -x "$apache" ] || fail "no $apache (apt-get install apache2)"
  local m
  for m in mpm_prefork mpm_event authz_core mime dir env proxy proxy_fcgi; do
    [ -f "$apache_modules/mod_$m.so" ] || fail "no $apache_modules/mod_$m.so"
  done
  [ -f "$handler" ] || fail "no PHP handler for Apache at $handler"
  [ -x "$php_fpm" ] || fail "no $php_fpm in the engine's prefix"
  "$prefix/bin/php" -n -d "extension=$module" -r 'exit(extension_loaded("orvo_php_agent") ? 0 : 1);' \
    >/dev/null 2>&1 || fail "$module does not load into $prefix/bin/php (built against another engine?)"
}

# The workers' user: www-data when run as root (neither Apache nor FPM
# serves as root), nobody without it; as another user there is no switch.
run_user=
if [ "$(id -u)" -eq 0 ]; then
  if id www-data >/dev/null 2>&1; then run_user=www-data; else run_user=nobody; fi
fi

# Stops every server, then every collector. An FPM master is told to quit
# gracefully (SIGQUIT: its workers end their requests and run their module
# shutdown, where the probe logs its event accounting; SIGTERM would end
# them at once), Apache with SIGTERM (its workers end the same way).
stop_servers() {
  local pid
  for pid in "${servers[@]}"; do
    if [[ " ${fpm_masters[*]} " == *" $pid "* ]]; then
      kill -QUIT "$pid" 2>/dev/null || true
    else
      kill -TERM "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  servers=()
  fpm_masters=()
  for pid in "${collectors[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  collectors=()
}

# A loopback port nobody listens on (neither server can be told to take
# any free one and say which), below the kernel's range of ports for
# outgoing connections, where a port that only a test by connecting
# found free could still be taken as a connection's own.
free_port() {
  local port low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  [ "$low" -gt 12000 ] || low=32768
  for _ in $(seq 1 100); do
    port=$((10000 + RANDOM % (low - 10000)))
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

# Makes the directory of configuration $1, its log directory writable by
# the workers.
new_config() {
  mkdir -p "$work/$1/log"
  chmod 0755 "$work/$1"
  chmod 0777 "$work/$1/log"
}

# Starts the collector of configuration $1 (further arguments go to it),
# recording into $work/$1/recording.jsonl; sets port_collector.
start_collector() {
  local name=$1
  shift
  "$collector" --port 0 --out "$work/$name/recording.jsonl" "$@" </dev/null \
    >"$work/$name/collector.stdout" 2>&1 &
  collectors+=($!)
  printf -v "collector_pid_$name" '%s' "$!"
  port_collector=$(wait_for_line "$work/$name/collector.stdout" 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p') ||
    { cat "$work/$name/collector.stdout" >&2; fail "the collector ($name) did not start"; }
}

wait_connected() {
  wait_for_line "$work/$1/recording.jsonl" '/"op":"commandConn"/p' >/dev/null ||
    fail "the probe ($1) did not connect to its collector"
}

# Writes the php.ini of configuration $1; with a second argument, the
# collector's port, it loads the probe and points it there. logLevel 2
# (info) is for the workers' event accounting lines at their exit.
write_ini() {
  local run=$work/$1
  {
    [ -z "$ini_base" ] || { cat "$ini_base"; echo; }
    printf 'date.timezone = UTC\nerror_reporting = E_ALL\ndisplay_errors = 1\nhtml_errors = 0\nlog_errors = 0\n'
    [ $# -lt 2 ] || printf 'extension = %s\norvo_php_agent.logdir = %s\norvo_php_agent.collectorPort = %s\norvo_php_agent.logLevel = 2\n' \
      "$module" "$run/log" "$2"
  } >"$run/php.ini"
  chmod 0644 "$run/php.ini"
}

# The part of an Apache configuration every server here shares: $1 its
# directory, $2 its port, $3 its MPM.
apache_head() {
  local run=$1 port=$2 mpm=$3
  echo "ServerRoot $run"
  echo "Listen 127.0.0.1:$port"
  echo "ServerName 127.0.0.1"
  echo "PidFile $run/apache.pid"
  echo "DefaultRuntimeDir $run"
  echo "ErrorLog $run/apache-error.log"
  echo "LogLevel warn"
  echo "LoadModule ${mpm}_module $apache_modules/mod_$mpm.so"
  local m
  for m in authz_core mime dir env; do echo "LoadModule ${m}_module $apache_modules/mod_$m.so"; done
  echo "TypesConfig /etc/mime.types"
  [ -n "$run_user" ] && printf 'User %s\nGroup %s\n' "$run_user" "$run_user"
  echo "KeepAlive On"
  echo "MaxKeepAliveRequests 0"
  echo "KeepAliveTimeout 60"
  echo "Timeout 60"
  echo "DocumentRoot $docroot"
  echo "<Directory $docroot>"
  echo "  Require all granted"
  echo "  AllowOverride None"
  [ -z "$docroot_extra" ] || echo "  $docroot_extra"
  echo "</Directory>"
  echo "DirectoryIndex index.php"
  local name value
  while read -r name value; do
    if [ -n "$name" ]; then echo "SetEnv $name \"$value\""; fi
  done <<<"$server_env"
}

# Runs Apache with the configuration file $1, its output in the directory
# $2; prints its pid. A process group of its own (job control on for this
# one job): Apache's master ends its whole group when it stops, which would
# otherwise take this script with it. Not a session of its own (setsid):
# with the kernel's automatic scheduling groups each session gets an equal
# share of a busy machine's CPU, and the rates would follow the scheduler's
# groups rather than the work each server does.
run_apache() {
  set -m
  "$apache" -f "$1" -DFOREGROUND </dev/null >"$2/apache.stdout" 2>"$2/apache.stderr" &
  set +m
  servers+=($!)
  last_pid=$!
}

# Waits until the server of configuration $1 (main process $2, port $3)
# answers $4; sets port_$1.
wait_answers() {
  local name=$1 pid=$2 port=$3 page=$4
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    if curl -sf -o /dev/null "http://127.0.0.1:$port/$page"; then
      printf -v "port_$name" '%s' "$port"
      return 0
    fi
    sleep 0.05
  done
  cat "$work/$name"/*.stderr "$work/$name"/*error.log "$work/$name"/fpm.log >&2 2>/dev/null || true
  fail "the server ($name) did not start"
}

# start_prefork NAME WORKERS [PAGE]: Apache prefork with WORKERS workers
# that never end (MaxConnectionsPerChild 0); sets port_NAME and
# workers_parent_NAME (the process whose children are the workers).
start_prefork() {
  local name=$1 workers=$2 page=${3:-empty.php} run=$work/$1 port
  port=$(free_port)
  {
    apache_head "$run" "$port" mpm_prefork
    echo "LoadModule php5_module $handler"
    echo "StartServers $workers"
    echo "MinSpareServers $workers"
    echo "MaxSpareServers $workers"
    echo "ServerLimit $workers"
    echo "MaxRequestWorkers $workers"
    echo "MaxConnectionsPerChild 0"
    echo "GracefulShutdownTimeout 10"
    echo '<FilesMatch "\.php$">'
    echo "  SetHandler application/x-httpd-php"
    echo "</FilesMatch>"
    echo "PHPINIDir $run"
  } >"$run/httpd.conf"
  run_apache "$run/httpd.conf" "$run"
  printf -v "workers_parent_$name" '%s' "$last_pid"
  wait_answers "$name" "$last_pid" "$port" "$page"
}

# start_fpm NAME WORKERS [PAGE]: php-fpm in the foreground with a static
# pool of WORKERS workers that never end (pm.max_requests 0), and its
# Apache event front; sets port_NAME (the front's) and workers_parent_NAME
# (the FPM master).
start_fpm() {
  local name=$1 workers=$2 page=${3:-empty.php} run=$work/$1 port attempt
  for attempt in 1 2 3; do
    start_fpm_backend "$name" "$workers" && break
    # Another program took the port between the test and the bind.
    if grep -q 'Address already in use' "$run/fpm.stderr" && [ "$attempt" -lt 3 ]; then continue; fi
    cat "$run/fpm.stderr" "$run/fpm.log" >&2 2>/dev/null
    fail "php-fpm ($name) did not start"
  done
  mkdir -p "$run/front"
  port=$(free_port)
  {
    apache_head "$run/front" "$port" mpm_event
    echo "LoadModule proxy_module $apache_modules/mod_proxy.so"
    echo "LoadModule proxy_fcgi_module $apache_modules/mod_proxy_fcgi.so"
    echo "StartServers 1"
    echo "ServerLimit 1"
    echo "ThreadsPerChild 25"
    echo "MaxRequestWorkers 25"
    echo '<FilesMatch "\.php$">'
    echo "  SetHandler \"proxy:fcgi://127.0.0.1:$fpm_port\""
    echo "</FilesMatch>"
  } >"$run/front/httpd.conf"
  run_apache "$run/front/httpd.conf" "$run/front"
  wait_answers "$name" "$last_pid" "$port" "$page"
}

# start_fpm_backend NAME WORKERS: php-fpm alone on a free port; sets
# fpm_port, or returns 1 when it did not come up.
start_fpm_backend() {
  local name=$1 workers=$2 run=$work/$1 fcgi fpm_pid
  fcgi=$(free_port)
  {
    echo "[global]"
    echo "pid = $run/fpm.pid"
    echo "error_log = $run/fpm.log"
    echo "log_level = notice"
    echo "process_control_timeout = 10s"
    echo "[www]"
    echo "listen = 127.0.0.1:$fcgi"
    echo "pm = static"
    echo "pm.max_children = $workers"
    echo "pm.max_requests = 0"
    echo "catch_workers_output = yes"
    if [ -n "$run_user" ]; then printf 'user = %s\ngroup = %s\n' "$run_user" "$run_user"; fi
  } >"$run/php-fpm.conf"
  set -m
  "$php_fpm" -y "$run/php-fpm.conf" -c "$run/php.ini" -F </dev/null >"$run/fpm.stdout" 2>"$run/fpm.stderr" &
  set +m
  fpm_pid=$!
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$fcgi") 2>/dev/null; then
      servers+=("$fpm_pid")
      fpm_masters+=("$fpm_pid")
      printf -v "workers_parent_$name" '%s' "$fpm_pid"
      fpm_port=$fcgi
      return 0
    fi
    kill -0 "$fpm_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$fpm_pid" 2>/dev/null || true
  wait "$fpm_pid" 2>/dev/null || true
  return 1
}

# start_server KIND NAME WORKERS [PAGE], KIND prefork or fpm.
start_server() {
  case $1 in
    prefork) start_prefork "${@:2}" ;;
    fpm) start_fpm "${@:2}" ;;
    *) fail "unknown server kind '$1' (prefork or fpm)" ;;
  esac
}

# The worker processes of configuration $1, one pid a line.
worker_pids() {
  local parent_var="workers_parent_$1"
  ps -o pid= --ppid "${!parent_var}" | tr -d ' '
}

# CPU clock ticks (user + system) the workers of configuration $1 have used
# so far, every thread of theirs included.
worker_ticks() {
  local child total=0 stat
  for child in $(worker_pids "$1"); do
    stat=$(cat "/proc/$child/stat" 2>/dev/null) || continue
    total=$((total + $(echo "$stat" | awk '{ sub(/^.*\) /, ""); print $12 + $13 }')))
  done
  echo "$total"
}

# The workers' event accounting lines of configuration $1, summed; "none"
# when no worker logged one (they log it when they end).
accounting() {
  cat "$work/$1/log"/orvo_php_agent_*-*.log 2>/dev/null |
    grep -o 'event accounting: produced [0-9]* sent [0-9]* dropped [0-9]* cleared [0-9]*' |
    awk '{ p += $4; s += $6; d += $8; c += $10; n++ }
         END { if (n) printf "%d workers: produced %d sent %d dropped %d cleared %d", n, p, s, d, c; else print "none" }'
}

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
