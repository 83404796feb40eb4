# Sourced by the bench/php56_*.sh scripts after servers.bash: the demo shop
# (examples/php-shop) with what its pages need, for measuring the probe on
# an application's pages: a MariaDB of its own (temporary data directory,
# free port) seeded from the shop's schema, its payment / tax / order
# peers served by the engine's built-in web server, and Guzzle from the
# vendor folder's php56-libs.tar.xz.
#
# setup_shop DIR copies the shop into DIR (its public/ is to be the
# servers' document root) and sets shop_pages (the GET pages measured, each
# answering 200), server_env (the shop's settings, handed to the pages as
# server variables), docroot_extra (every unknown path to the front
# controller) and ini_base (the shop's php.ini, the probe's settings for it
# among them). The script's EXIT trap calls stop_shop.

shop_src=$root/examples/php-shop
shop_db_pid=
shop_peers_pid=
docroot_extra=${docroot_extra:-}

shop_available() { [ -f "$shop_src/public/index.php" ] && [ -f "$shop_src/schema.sql" ]; }

stop_shop() {
  local pid
  for pid in $shop_peers_pid $shop_db_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  shop_peers_pid= shop_db_pid=
}

setup_shop() {
  local dir=$1 vendor=${ORVO_VENDOR_DIR:-} d
  if [ -z "$vendor" ]; then
    for d in "$root/../shared/vendor" /work/shared/vendor; do
      [ -f "$d/php56-libs.tar.xz" ] && { vendor=$(cd "$d" && pwd); break; }
    done
  fi
  [ -n "$vendor" ] && [ -f "$vendor/php56-libs.tar.xz" ] ||
    fail "php56-libs.tar.xz (Guzzle for the shop) was not found (ORVO_VENDOR_DIR, ../shared/vendor, /work/shared/vendor)"
  for d in /usr/sbin/mariadbd /usr/bin/mariadb-install-db /usr/bin/mariadb; do
    [ -x "$d" ] || fail "no $d (apt-get install mariadb-server mariadb-client)"
  done
  mkdir -p "$dir/vendor"
  cp -R "$shop_src/." "$dir/"
  tar -xJf "$vendor/php56-libs.tar.xz" -C "$dir/vendor"

  # MariaDB: the system tables are made once per build directory and
  # copied for each run.
  local db=$work/mariadb storage as_root=() tables
  storage=(--innodb-buffer-pool-size=32M --innodb-log-file-size=8M --innodb-flush-log-at-trx-commit=0
    --innodb-doublewrite=0 --innodb-use-native-aio=0 --skip-log-bin --skip-name-resolve)
  [ "$(id -u)" -ne 0 ] || as_root=(--user=root)
  tables=$build/bench-mariadb-system-$(stat -c '%s-%Y' /usr/sbin/mariadbd)
  (
    flock 9
    if [ ! -d "$tables/mysql" ]; then
      say "making MariaDB's system tables (once per build directory)"
      rm -rf "$tables.partial"
      if mariadb-install-db --no-defaults --datadir="$tables.partial" --auth-root-authentication-method=normal \
        --skip-test-db ${as_root[@]+"${as_root[@]}"} "${storage[@]}" >"$tables.log" 2>&1 &&
        [ -d "$tables.partial/mysql" ]; then
        mv "$tables.partial" "$tables"
      else
        rm -rf "$tables.partial"
        tail -n 20 "$tables.log" >&2
        exit 1
      fi
    fi
  ) 9>"$tables.lock" || fail "mariadb-install-db failed"
  mkdir -p "$db"
  cp -R "$tables" "$db/data"
  local db_port
  db_port=$(free_port)
  /usr/sbin/mariadbd --no-defaults --datadir="$db/data" --socket="$db/mariadb.sock" --port="$db_port" \
    --bind-address=127.0.0.1 --pid-file="$db/mariadb.pid" --log-error="$db/mariadb.log" \
    --tmpdir="$db" --max-connections=256 ${as_root[@]+"${as_root[@]}"} "${storage[@]}" \
    </dev/null >"$db/mariadb.out" 2>&1 &
  shop_db_pid=$!
  local up=
  for _ in $(seq 1 300); do
    kill -0 "$shop_db_pid" 2>/dev/null || break
    mariadb --no-defaults -uroot --socket="$db/mariadb.sock" -e 'SELECT 1' >/dev/null 2>&1 && { up=1; break; }
    sleep 0.1
  done
  [ -n "$up" ] || { tail -n 20 "$db/mariadb.log" >&2 2>/dev/null; fail "MariaDB did not start"; }
  local sql=(mariadb --no-defaults -uroot --socket="$db/mariadb.sock")
  "${sql[@]}" <"$shop_src/schema.sql" || fail "the shop's schema did not load"
  "${sql[@]}" -e "CREATE USER 'shop'@'%' IDENTIFIED BY 'shop-bench'; GRANT ALL ON shop.* TO 'shop'@'%';
    CREATE USER 'shop'@'localhost' IDENTIFIED BY 'shop-bench'; GRANT ALL ON shop.* TO 'shop'@'localhost';" ||
    fail "the shop's database user could not be made"

  # The peers: the built-in web server with the peers' router.
  local peers_port
  peers_port=$(free_port)
  "$prefix/bin/php" -n -d display_errors=stderr -S "127.0.0.1:$peers_port" -t "$dir/peers" "$dir/peers/router.php" \
    </dev/null >"$work/peers.out" 2>"$work/peers.err" &
  shop_peers_pid=$!
  up=
  for _ in $(seq 1 200); do
    kill -0 "$shop_peers_pid" 2>/dev/null || break
    (exec 3<>"/dev/tcp/127.0.0.1/$peers_port") 2>/dev/null && { up=1; break; }
    sleep 0.05
  done
  [ -n "$up" ] || { cat "$work/peers.err" >&2; fail "the shop's peers did not start"; }

  server_env="SHOP_DB_HOST 127.0.0.1
SHOP_DB_PORT $db_port
SHOP_DB_NAME shop
SHOP_DB_USER shop
SHOP_DB_PASSWORD shop-bench
SHOP_PAYMENT_URL http://127.0.0.1:$peers_port/v1/
SHOP_TAX_URL http://127.0.0.1:$peers_port/soap/TaxService
SHOP_ORDERS_URL http://127.0.0.1:$peers_port/v2/"
  docroot_extra="FallbackResource /index.php"
  ini_base=$dir/php.ini
  # The shop's GET pages that answer 200 (its others fail or redirect on
  # purpose, and checkout wants a session's form token): the home page,
  # the catalogue and a product (several queries each, through PDO), and
  # the stock API (mysqli).
  shop_pages=(/ /catalog "/product?id=17" /api/stock)
}
