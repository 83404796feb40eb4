#!/usr/bin/env bash
# The demo: what the probe does, with one command. It serves the demo shop
# (examples/php-shop, a small framework-style PHP application) with the real
# PHP 5.6 under Apache prefork and the probe loaded, next to the shop's own
# MariaDB and its remote partners (a payment API, a SOAP tax service and an
# order service that is down, all served by the engine's built-in web
# server), sends real HTTP requests over the shop's pages, stops everything,
# and shows what orvo-collector recorded: a summary with the probe's event
# accounting, the call tree of a checkout and of a request that died in a
# fatal error, and the files it wrote (HTML report, Chrome trace, OTLP spans).
#
# The first run builds the engine (scripts/php56.sh, a few minutes, once per
# machine) and the probe against it (BUILD, default build-php56); later runs
# reuse both. --standin runs the stand-in engine's version of the shop
# instead (scripts/demo_standin.sh: no engine to build, seconds).
#
#   bash scripts/demo.sh [--requests N] [--workers N] [--keep-running]
#                        [--shop-port P] [--out DIR] [--no-build] [--build-dir DIR]
#                        [--standin]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

for a in "$@"; do
  if [ "$a" = --standin ]; then
    args=()
    for b in "$@"; do [ "$b" = --standin ] || args+=("$b"); done
    exec bash "$root/scripts/demo_standin.sh" ${args[@]+"${args[@]}"}
  fi
done

source "$root/scripts/demo_common.bash"

usage() {
  cat <<'TXT'
usage: bash scripts/demo.sh [options]
  --requests N     requests to send over the shop's pages (default 300)
  --workers N      Apache prefork workers serving the shop (default 2, at most 64)
  --keep-running   after the requests, keep everything running so the shop can
                   be browsed; Ctrl-C stops it all and shows the result
  --shop-port P    the shop's port on 127.0.0.1 (default: any free one)
  --out DIR        where the recording, logs and reports go (default BUILD/demo)
  --no-build       use the engine and the probe already built
  --build-dir DIR  the probe's build directory, configured for the real
                   engine (default build-php56)
  --standin        the same demo on the stand-in engine (scripts/demo_standin.sh;
                   its build directory defaults to build)
TXT
}
parse_options build-php56 "$@"

# ---- the engine and the probe built against it. The probe must match the
# engine it was compiled for, so without a build the engine is the one the
# build directory was configured with.
if [ "$build" = 1 ]; then
  bash scripts/setup.sh
  echo "demo.sh: the PHP 5.6 engine (built once per machine; the first build takes minutes)"
  prefix=$(bash scripts/php56.sh)
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_ENGINE=php56 \
    -DORVO_PHP_CONFIG="$prefix/bin/php-config" >/dev/null
  # The engine's headers make the compiler talkative: its output goes to a
  # log, shown only when the build fails.
  log=$build_dir/demo-build.log
  echo "demo.sh: building the probe and the collector in $build_dir (a few minutes the first time; log: $log)"
  if ! cmake --build "$build_dir" -j"$(nproc)" --target orvo_php_agent orvo-collector >"$log" 2>&1; then
    echo "demo.sh: the build failed; the end of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
else
  php_config=$(sed -n 's/^ORVO_PHP_CONFIG:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null | head -1)
  [ -n "$php_config" ] && [ -x "$php_config" ] || {
    echo "demo.sh: $build_dir is not configured for the real engine (-DORVO_ENGINE=php56); run without --no-build" >&2
    exit 1
  }
  prefix=$("$php_config" --prefix)
fi
collector_bin=$build_dir/orvo-collector
module=$build_dir/orvo_php_agent.so
php=$prefix/bin/php
handler=$prefix/libexec/libphp5.so
apache=/usr/sbin/apache2
apache_modules=/usr/lib/apache2/modules
require_built "$collector_bin" "$module" "$php" "$handler"
for f in "$apache" /usr/sbin/mariadbd /usr/bin/mariadb-install-db /usr/bin/mariadb; do
  [ -x "$f" ] || { echo "demo.sh: $f is missing; run without --no-build (scripts/setup.sh installs it)" >&2; exit 1; }
done
if ! load_error=$("$php" -n -d "extension=$module" \
  -r 'exit(extension_loaded("orvo_php_agent") ? 0 : 1);' 2>&1); then
  echo "demo.sh: $module does not load into $php:" >&2
  echo "${load_error:-(no message; built against another engine?)}" >&2
  exit 1
fi

# The HTTP client library the shop uses comes from the vendor folder, never
# from the tree.
vendor=${ORVO_VENDOR_DIR:-}
if [ -z "$vendor" ]; then
  for d in "$root/../shared/vendor" /work/shared/vendor; do
    [ -f "$d/php56-libs.tar.xz" ] && { vendor=$(cd "$d" && pwd); break; }
  done
fi
libs=${vendor:+$vendor/php56-libs.tar.xz}
if [ -z "$libs" ] || [ ! -f "$libs" ]; then
  echo "demo.sh: php56-libs.tar.xz was not found (looked in ORVO_VENDOR_DIR, ../shared/vendor and /work/shared/vendor)" >&2
  exit 1
fi

prepare_out logs statuses recording.jsonl report.html trace.json otlp.json view.txt fatal.txt \
  www apache mariadb peers collector.in collector.out collector.err
mkdir -p "$out/apache" "$out/mariadb" "$out/peers"

# Apache's workers run as www-data when this runs as root (Apache refuses to
# serve as root); they read the shop and write the probe's logs here.
user=
if [ "$(id -u)" -eq 0 ]; then
  if id www-data >/dev/null 2>&1; then user=www-data; else user=nobody; fi
fi
chmod 0755 "$out" "$out/apache"
chmod 0777 "$out/logs"

collector_pid=""
shop_pid=""
peers_pid=""
db_pid=""

# Whatever happens, nothing this script started outlives it.
trap 'cleanup shop_pid:15:group collector_pid:5 peers_pid:5 db_pid:30' EXIT
trap 'exit 130' INT TERM

# A loopback port nobody listens on (Apache, MariaDB and the built-in
# server cannot be told to take any free one and say which). It is taken
# below the kernel's range for outgoing connections, whose ports may still
# be held by closed connections (TIME_WAIT), which a server that does not
# reuse addresses could not bind.
ephemeral_low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
[ "$ephemeral_low" -gt 12000 ] || ephemeral_low=61000
free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((10000 + RANDOM % (ephemeral_low - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  echo "demo.sh: no free port found" >&2
  return 1
}

# ---- the shop's files: the application, its vendor libraries and the
# peers, readable by the workers.
www=$out/www
mkdir -p "$www/vendor"
cp -R examples/php-shop/. "$www/"
tar -xJf "$libs" -C "$www/vendor"
chmod -R a+rX "$www"
if [ -n "$user" ] && ! runuser -u "$user" -- test -r "$www/public/index.php" 2>/dev/null; then
  echo "demo.sh: Apache's workers (user $user) cannot read $www: give every directory above it" \
    "search permission (chmod o+x) or choose another --out" >&2
  exit 1
fi

# ---- MariaDB: a data directory of its own under the output directory, on
# a free port and a socket there, seeded from the shop's schema. The system
# tables are made once per build directory (as the real-engine tests do)
# and copied for each run.
db_dir=$out/mariadb
storage=(--innodb-buffer-pool-size=16M --innodb-log-file-size=4M --innodb-flush-log-at-trx-commit=0
  --innodb-doublewrite=0 --innodb-use-native-aio=0 --skip-log-bin --skip-name-resolve)
as_root=()
[ "$(id -u)" -ne 0 ] || as_root=(--user=root)
server_stat=$(stat -c '%s-%Y' /usr/sbin/mariadbd)
tables=$build_dir/tests/real/mariadb-system-$server_stat
mkdir -p "$build_dir/tests/real"
(
  flock 9
  if [ ! -d "$tables/mysql" ]; then
    echo "demo.sh: making MariaDB's system tables (once per build directory)"
    rm -rf "$tables.partial"
    if mariadb-install-db --no-defaults --datadir="$tables.partial" --auth-root-authentication-method=normal \
      --skip-test-db ${as_root[@]+"${as_root[@]}"} "${storage[@]}" >"$tables.log" 2>&1 &&
      [ -d "$tables.partial/mysql" ]; then
      mv "$tables.partial" "$tables"
    else
      rm -rf "$tables.partial"
      echo "demo.sh: mariadb-install-db failed; its log ends:" >&2
      tail -n 20 "$tables.log" >&2
      exit 1
    fi
  fi
) 9>"$tables.lock"
cp -R "$tables" "$db_dir/data"
db_port=$(free_port)
db_socket=$db_dir/mariadb.sock
setsid /usr/sbin/mariadbd --no-defaults --datadir="$db_dir/data" --socket="$db_socket" --port="$db_port" \
  --bind-address=127.0.0.1 --pid-file="$db_dir/mariadb.pid" --log-error="$db_dir/mariadb.log" \
  --tmpdir="$db_dir" --max-connections=128 ${as_root[@]+"${as_root[@]}"} "${storage[@]}" \
  </dev/null >"$db_dir/mariadb.out" 2>&1 &
db_pid=$!
sql() { mariadb --no-defaults -uroot --socket="$db_socket" "$@"; }
db_up() { gone "$db_pid" && return 1; sql -e 'SELECT 1' >/dev/null 2>&1; }
if ! wait_until 30 db_up; then
  echo "demo.sh: MariaDB did not start; its log ends:" >&2
  tail -n 20 "$db_dir/mariadb.log" >&2 2>/dev/null || true
  exit 1
fi
db_user=shop
db_password=shop-demo-secret
sql <examples/php-shop/schema.sql
sql -e "CREATE USER '$db_user'@'%' IDENTIFIED BY '$db_password'; GRANT ALL ON shop.* TO '$db_user'@'%';
        CREATE USER '$db_user'@'localhost' IDENTIFIED BY '$db_password'; GRANT ALL ON shop.* TO '$db_user'@'localhost';"

# ---- the peers: the engine's built-in web server with the peers' router.
# Another program may take the port first: then another one is tried.
peers_up() { gone "$peers_pid" && return 1; curl -s -o /dev/null "http://127.0.0.1:$peers_port/"; }
for attempt in 1 2 3; do
  peers_port=$(free_port)
  setsid "$php" -n -d display_errors=stderr -S "127.0.0.1:$peers_port" -t "$www/peers" "$www/peers/router.php" \
    </dev/null >"$out/peers/peers.out" 2>"$out/peers/peers.err" &
  peers_pid=$!
  wait_until 10 peers_up && break
  stop_process "$peers_pid" 5 || true
  peers_pid=""
  grep -q 'Address already in use' "$out/peers/peers.err" && [ $attempt -lt 3 ] && continue
  echo "demo.sh: the peers did not start:" >&2
  cat "$out/peers/peers.err" >&2
  exit 1
done

start_collector

# ---- Apache: prefork with the engine's handler, the shop's php.ini with
# the lines of this run added, every path of the site to the front
# controller, the shop's settings as server variables.
write_php_ini examples/php-shop/php.ini "$out/apache/php.ini" "$module"
[ "$shop_port" != 0 ] || shop_port=$(free_port)
run=$out/apache
{
  echo "ServerRoot $run"
  echo "Listen 127.0.0.1:$shop_port"
  echo "ServerName 127.0.0.1"
  echo "PidFile $run/apache.pid"
  echo "DefaultRuntimeDir $run"
  echo "ErrorLog $run/error.log"
  echo "LogLevel warn"
  echo "LoadModule mpm_prefork_module $apache_modules/mod_mpm_prefork.so"
  echo "LoadModule authz_core_module $apache_modules/mod_authz_core.so"
  echo "LoadModule mime_module $apache_modules/mod_mime.so"
  echo "LoadModule dir_module $apache_modules/mod_dir.so"
  echo "LoadModule env_module $apache_modules/mod_env.so"
  echo "TypesConfig /etc/mime.types"
  [ -z "$user" ] || printf 'User %s\nGroup %s\n' "$user" "$user"
  echo "KeepAlive On"
  echo "MaxKeepAliveRequests 0"
  echo "KeepAliveTimeout 60"
  echo "Timeout 60"
  echo "StartServers $workers"
  echo "MinSpareServers $workers"
  echo "MaxSpareServers $workers"
  echo "ServerLimit $workers"
  echo "MaxRequestWorkers $workers"
  echo "MaxConnectionsPerChild 0"
  echo "GracefulShutdownTimeout 10"
  echo "DocumentRoot $www/public"
  echo "<Directory $www/public>"
  echo "  Require all granted"
  echo "  AllowOverride None"
  echo "  DirectoryIndex index.php"
  echo "  FallbackResource /index.php"
  echo "</Directory>"
  echo "LoadModule php5_module $handler"
  echo '<FilesMatch "\.php$">'
  echo "  SetHandler application/x-httpd-php"
  echo "</FilesMatch>"
  echo "PHPINIDir $run"
  echo "SetEnv SHOP_DB_HOST 127.0.0.1"
  echo "SetEnv SHOP_DB_PORT $db_port"
  echo "SetEnv SHOP_DB_NAME shop"
  echo "SetEnv SHOP_DB_USER $db_user"
  echo "SetEnv SHOP_DB_PASSWORD $db_password"
  echo "SetEnv SHOP_PAYMENT_URL http://127.0.0.1:$peers_port/v1/"
  echo "SetEnv SHOP_TAX_URL http://127.0.0.1:$peers_port/soap/TaxService"
  echo "SetEnv SHOP_ORDERS_URL http://127.0.0.1:$peers_port/v2/"
} >"$run/httpd.conf"
chmod 0644 "$run/php.ini" "$run/httpd.conf"
setsid "$apache" -f "$run/httpd.conf" -DFOREGROUND </dev/null >"$run/apache.out" 2>"$run/apache.err" &
shop_pid=$!
family_pid=$shop_pid
shop_addr=127.0.0.1:$shop_port
# Listening is enough: a request now would come before the collector steers
# the probe.
shop_up() { gone "$shop_pid" && return 1; (exec 9<>"/dev/tcp/127.0.0.1/$shop_port") 2>/dev/null; }
if ! wait_until 20 shop_up; then
  echo "demo.sh: Apache did not start serving:" >&2
  cat "$run/apache.err" "$run/error.log" >&2 2>/dev/null || true
  exit 1
fi

wait_for_probe
echo "Demo shop at http://$shop_addr/ (PHP $("$php" -n -r 'echo PHP_VERSION;'), Apache prefork, $workers workers)," \
  "collector on 127.0.0.1:$collector_port"
echo "  MariaDB on 127.0.0.1:$db_port, peers (payment, tax, orders) on 127.0.0.1:$peers_port"

send_requests

if [ "$keep" = 1 ]; then
  cat <<TXT

The shop keeps running at http://$shop_addr/ (try /, /catalog, /product?id=17,
/search?q=lamp, /orders, /admin/report, /logout; the product page's button
checks out). Every page is traced; HTML pages carry the browser snippet right
after <head> (view the page source). The collector records to $recording
Press Ctrl-C to stop everything and see the result.
TXT
  serve_until_interrupted
  trap 'exit 130' INT TERM
  echo
fi

# ---- stop: Apache first (its workers shut the probe down, send what they
# still hold and log their event accounting), then the collector once every
# connection of the probe has closed, so that everything sent is recorded;
# then the peers and the database.
stop_shop_and_collector
stop_process "$peers_pid" 5 || true
peers_pid=""
db_status=0
stop_process "$db_pid" 30 || db_status=$?
db_pid=""
remove_segments

# ---- what was recorded
tally_run

# The probe's own counts: each process that ran requests logs, as its
# module shuts down, "event accounting: produced P sent S dropped D cleared
# C". Summed over the workers, what they produced must be what reached the
# collector, what they dropped and what they cleared.
accounting=$(cat "$out"/logs/* 2>/dev/null |
  grep -o 'event accounting: produced [0-9]* sent [0-9]* dropped [0-9]* cleared [0-9]*' |
  awk '{ p += $4; s += $6; d += $8; c += $10; n++ } END { print n + 0, p + 0, s + 0, d + 0, c + 0 }')
read -r acc_processes produced sent dropped cleared <<<"$accounting"

print_requests_and_events
if [ "$acc_processes" -gt 0 ]; then
  print_accounting "$produced" "$cleared" " ($acc_processes processes logged theirs; they sent $sent)"
else
  echo "accounting no process logged its event accounting (see $out/logs), so"
  echo "           produced = delivered + dropped + cleared cannot be checked here"
fi
echo "processes  shop exit status $shop_status, collector exit status $collector_status, database exit status $db_status"
print_views

again=""
[ "$build_dir" = "$root/build-php56" ] || again=" --build-dir $build_dir"
print_files
cat <<TXT
  www/, apache/      the shop as served and Apache's configuration and error log
  mariadb/, peers/   the database's and the peers' logs

== Run again
  bash scripts/demo.sh --no-build$again --requests 1000 --workers 4
  bash scripts/demo.sh --no-build$again --keep-running --shop-port 8080   (browse http://127.0.0.1:8080/)
  bash scripts/demo.sh --standin      (the same shop on the stand-in engine, no PHP needed)
  the shop: examples/php-shop (its settings: php.ini; its pages: app/routes.php)
TXT
echo "(demo done in $((SECONDS - started)) s)"
