#!/usr/bin/env bash
# Runs the demo on the real PHP 5.6 (scripts/demo.sh: Apache prefork with
# the engine's handler, MariaDB, the peers) on the probe already built in
# BUILD_DIR, with 40 requests, and checks what it says: every request
# answered and traced, the probe's event accounting settled with nothing
# dropped, every server ended cleanly and none left running, the checkout's
# tree with its SQL and database URL, the payment POST answered 201, the
# SOAP call answered 200 and the adopted correlation, the product page's
# mysqli prepared statement, the fatal error where it happened, the caught
# search exception, and the files it says it wrote.
#
#   real_demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?source directory}
bin=${2:?build directory}
work=$(mktemp -d)
# Apache's workers (www-data when run as root) read the shop in here.
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT

status=0
timeout -k 10 240 bash "$src/scripts/demo.sh" --no-build --build-dir "$bin" --requests 40 \
  --out "$work/demo" >"$work/output.txt" 2>&1 || status=$?
cat "$work/output.txt"
echo "---- checks"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
[ $status -eq 0 ] || fail "demo.sh exited with status $status"

has() { grep -qE -- "$1" "$work/output.txt" || fail "no line matches: $1"; }
# 40 requests: two rounds of the shop's mix of 20 pages. The pages answer
# 302 (/logout), 500 (/admin/report's fatal error) and 503 (/orders).
has '^requests   40 sent, 40 answered \(34 200, 2 302, 2 500, 2 503\), 40 traced$'
has '^events     [1-9][0-9]* delivered to the collector .*, 0 dropped, 0 not JSON$'
has '^accounting produced [1-9][0-9]* = delivered [0-9]+ \+ dropped 0 \+ cleared [0-9]+: holds '
has '^processes  shop exit status 0, collector exit status 0, database exit status 0$'
has '^requests   40 \(34 ok, 2 fatal error, 2 exit, 2 backend error\)$'
has '^pairing    0 calls without return, 0 returns without their call'
# The checkout's tree: its transaction, the payment peer, the tax service.
has '^request [0-9]+  POST /checkout  pid [0-9]+  .*  ok$'
has 'correlation [0-9A-F]{32},2,5,7,PHP,1,NoOptionalParams$'
has '^ +PDO::prepare  '
has "sql: INSERT INTO orders \(customer_id, total, status, created_at\) VALUES \(\?, \?, 'pending', NOW\(\)\)  \[statement [0-9]+\]$"
has '^ +db: mysql://[^ /]+:[0-9]+/shop$'
has '^ +PDO::commit  '
has '^ +App\\Services\\PaymentGateway::charge  '
has 'http: POST http://127\.0\.0\.1:[0-9]+/v1/charges -> 201 Created$'
has 'http: POST http://127\.0\.0\.1:[0-9]+/soap/TaxService -> 200 OK$'
# The report's tree: the fatal error where it happened, deep in the report.
has '^request [0-9]+  GET /admin/report  pid [0-9]+  .*  fatal error$'
has '^ +fatal error: Allowed memory size of 134217728 bytes exhausted \(tried to allocate [0-9]+ bytes\) at [^ ]*/app/Reports/RowFormatter\.php:[0-9]+ in App\\Reports\\RowFormatter::cell$'
# The failing pages, where they failed.
has 'App\\Search\\ClusterClient::request  exception: App\\Search\\SearchUnavailable: search cluster did not answer'
has 'App\\Reports\\RowFormatter::cell  fatal error: Allowed memory size of 134217728 bytes exhausted'

# The product page's mysqli prepared statement, read back from the recording.
if [ -s "$work/demo/recording.jsonl" ]; then
  "$bin/orvo-collector" view "$work/demo/recording.jsonl" --top 1 --request /product >"$work/product.txt" 2>&1 ||
    fail "the view of /product failed"
  grep -qE '^ +mysqli::prepare  ' "$work/product.txt" || fail "no mysqli::prepare in the product page's tree"
  grep -qE 'sql: SELECT id, name, description, price FROM products WHERE id = \? AND active = 1  \[statement [0-9]+\]$' \
    "$work/product.txt" || fail "the product page's prepared statement is not shown"
fi

# The files, and nothing left running or behind.
for f in report.html trace.json otlp.json recording.jsonl; do
  [ -s "$work/demo/$f" ] || fail "$f was not written"
done
grep -q "HTML report: $work/demo/report.html" "$work/output.txt" || fail "the report's path is not shown"
left=$(pgrep -f -- "$work/demo" || true)
[ -z "$left" ] || fail "processes of the demo still run: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)" 2>/dev/null)"

[ $failures -eq 0 ] && echo "all checks passed"
[ $failures -eq 0 ]
