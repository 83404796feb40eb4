#!/usr/bin/env bash
# Builds the real PHP 5.6 interpreter from the vendor archive, once per
# machine, into a cache outside the clone, and prints the installed prefix
# (its bin/php-config is what the probe is built against).
#
# The cache is keyed by the archive's hash and this build's recipe: a second
# run, or another clone on the same machine, reuses what is there; a changed
# archive or recipe builds anew beside it. A build that fails or is stopped
# leaves no prefix behind, only its logs.
#
#   bash scripts/php56.sh            build or reuse; prints the prefix on stdout
#   bash scripts/php56.sh --prefix   print the prefix a build would use, build nothing
#
# Environment: ORVO_VENDOR_DIR (default ../shared/vendor from the project),
# ORVO_ENGINE_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/orvo_php_agent),
# ORVO_ENGINE_JOBS (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Progress goes to the terminal (fd 3) even from inside a step whose output
# goes to its log.
exec 3>&2
say() { echo "php56: $*" >&3; }

vendor=${ORVO_VENDOR_DIR:-}
if [ -z "$vendor" ]; then
  for d in "$root/../shared/vendor" /work/shared/vendor; do
    [ -f "$d/php-5.6.40.tar.xz" ] && { vendor=$(cd "$d" && pwd); break; }
  done
fi
archive=$vendor/php-5.6.40.tar.xz
if [ -z "$vendor" ] || [ ! -f "$archive" ]; then
  say "the PHP 5.6.40 archive was not found (looked in ORVO_VENDOR_DIR, ../shared/vendor and /work/shared/vendor)"
  exit 1
fi

# Everything below the recipe line changes what is built: it is part of the key.
configure_flags=(
  --disable-all --enable-cli --enable-cgi --enable-fpm --with-apxs2=/usr/bin/apxs
  --enable-json --enable-session --enable-filter --enable-ctype --enable-tokenizer
  --enable-libxml --enable-xml --enable-simplexml --enable-dom --enable-soap
  --with-mysql=mysqlnd --with-mysqli=mysqlnd --enable-pdo --with-pdo-mysql=mysqlnd
  --with-zlib --enable-opcache --without-pear --disable-phar
)
cflags="-O2 -g -fcommon -fno-strict-aliasing"
recipe="1 ${configure_flags[*]} --with-curl CFLAGS=$cflags"

cache=${ORVO_ENGINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvo_php_agent}
key=$( (sha256sum <"$archive" | cut -c1-64; echo "$recipe") | sha256sum | cut -c1-16)
prefix=$cache/php-5.6.40-$key

if [ "${1-}" = "--prefix" ]; then
  echo "$prefix"
  exit 0
fi
if [ -f "$prefix/.complete" ]; then
  say "reusing the engine built in $prefix"
  echo "$prefix"
  exit 0
fi

packages=(build-essential pkg-config xz-utils libxml2-dev libcurl4-openssl-dev zlib1g-dev apache2 apache2-dev)
missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  say "installing ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$cache"
exec 9>"$cache/.lock-$key"
if ! flock -n 9; then
  say "another build of the same engine is running; waiting for it"
  flock 9
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
  fi
fi

work=$cache/build-$key
logs=$cache/logs-$key
rm -rf "$work" "$prefix" "$logs"
mkdir -p "$work" "$logs"
jobs=${ORVO_ENGINE_JOBS:-$(nproc)}
started=$SECONDS

# step NAME COMMAND...: runs a build step with its output in its own log, and
# names the step and the log when it fails.
step() {
  local name=$1; shift
  say "$name (log: $logs/$name.log)"
  if ! "$@" >"$logs/$name.log" 2>&1; then
    say "step '$name' failed after $((SECONDS - started)) s; the last lines of $logs/$name.log:"
    tail -n 25 "$logs/$name.log" >&3
    exit 1
  fi
}

# The long compile shows its progress: objects built so far, every 20 s.
compile() {
  make -j"$jobs" &
  local pid=$! total
  total=$(grep -c '^[^ 	]*\.lo:' Makefile || true)
  while kill -0 "$pid" 2>/dev/null; do
    sleep 20
    kill -0 "$pid" 2>/dev/null || break
    say "compiling: $(find . -name '*.lo' | wc -l) of $total objects, $((SECONDS - started)) s"
  done
  wait "$pid"
}

say "building PHP 5.6.40 into $prefix (a few minutes, once per machine)"
step extract tar -xJf "$archive" -C "$work" --strip-components=1
cd "$work"

# Debian keeps curl's headers under the multiarch directory, which this
# configure does not search: give it a directory shaped the way it expects.
curl_dir=$work/.curl
multiarch=$(gcc -print-multiarch)
mkdir -p "$curl_dir/include" "$curl_dir/lib"
ln -s "/usr/include/$multiarch/curl" "$curl_dir/include/curl"
ln -s "/usr/lib/$multiarch/libcurl.so" "$curl_dir/lib/libcurl.so"

step configure env CFLAGS="$cflags" ./configure --prefix="$prefix" "${configure_flags[@]}" --with-curl="$curl_dir"
step compile compile
# The Apache handler's install target edits the system's Apache configuration;
# install everything else into the prefix and copy the handler beside it.
step install make install-cli install-cgi install-fpm install-build install-headers install-programs install-modules
mkdir -p "$prefix/libexec"
cp libs/libphp5.so "$prefix/libexec/libphp5.so"

step check "$prefix/bin/php" -n -r 'exit(PHP_VERSION_ID >= 50640 && extension_loaded("mysqli") && extension_loaded("soap") && extension_loaded("curl") ? 0 : 1);'
touch "$prefix/.complete"
cd "$cache"
rm -rf "$work"
say "built in $((SECONDS - started)) s: $prefix"
echo "$prefix"
