#!/usr/bin/env bash
# Runs the stand-in demo (demo.sh --standin) as a user would, on the
# binaries already built, with 40 requests, and checks what it says: every
# request answered and traced, nothing dropped, both processes ended
# cleanly, the checkout's tree with its SQL, HTTP and SOAP calls and the
# adopted correlation, the errors of the shop's failing pages, and the
# files it says it wrote.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?source directory}
bin=${2:?build directory}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
timeout -k 10 240 bash "$src/scripts/demo.sh" --standin --no-build --build-dir "$bin" --requests 40 \
  --out "$work/demo" >"$work/output.txt" 2>&1 || status=$?
cat "$work/output.txt"
echo "---- checks"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
[ $status -eq 0 ] || fail "demo.sh exited with status $status"

has() { grep -qE -- "$1" "$work/output.txt" || fail "no line matches: $1"; }
# 40 requests: two rounds of the shop's mix of 20 pages.
has '^requests   40 sent, 40 answered \(34 200, 2 302, 2 500, 2 503\), 40 traced$'
has '^events     [1-9][0-9]* delivered to the collector .*, 0 dropped, 0 not JSON$'
has '^processes  shop exit status 0, collector exit status 0$'
has '^requests   40 \(34 ok, 2 fatal error, 2 exit, 2 backend error\)$'
has '^pairing    0 calls without return, 0 returns without their call'
# The checkout's tree.
has '^request [0-9]+  POST /checkout  pid [0-9]+  [0-9]+ ms  ok$'
has 'correlation [0-9A-F]{32},2,5,7,PHP,1,NoOptionalParams$'
has '^        PDO::prepare  '
has "sql: INSERT INTO orders \(customer_id, total, status, created_at\) VALUES \(\?, \?, 'pending', NOW\(\)\)  \[statement [0-9]+\]$"
has 'db: mysql://db-primary:3306/shop$'
has '^        PDO::commit  '
has 'http: POST https://payments.example.com/v1/charges -> 201 Created$'
has 'http: POST https://tax.example.com/soap/TaxService -> 200 OK$'
# The report's tree: the fatal error where it happened, its callers unwound.
has '^request [0-9]+  GET /admin/report  pid [0-9]+  [0-9]+ ms  fatal error$'
has '^                  fatal error: Allowed memory size of 134217728 bytes exhausted \(tried to allocate 20480 bytes\) at /var/www/html/app/Reports/RowFormatter.php:88 in App\\Reports\\RowFormatter::cell$'
# The failing pages, where they failed.
has 'App\\Search\\ClusterClient::request  exception: App\\Search\\SearchUnavailable: search cluster did not answer'
has 'App\\Reports\\RowFormatter::cell  fatal error: Allowed memory size of 134217728 bytes exhausted'
# The files.
for f in report.html trace.json otlp.json recording.jsonl; do
  [ -s "$work/demo/$f" ] || fail "$f was not written"
done
grep -q "HTML report: $work/demo/report.html" "$work/output.txt" || fail "the report's path is not shown"

[ $failures -eq 0 ] && echo "all checks passed"
[ $failures -eq 0 ]
