<?php
// Nested user calls and nothing else: l1 calls l2 ... calls l10, and the
// loop calls l1. Every call in the timed loop is a user function call, so
// the time per call is the interpreter's plus whatever a per-call hook adds.
//
// ORVO_BENCH_OUTER sets the loop's length (l1 calls; 10 user calls each).
// With ORVO_BENCH_MARKER naming a file that does not exist yet, the request
// is a short warm-up instead: it creates the file and waits a moment, time
// for a collector's command to reach the probe before the next request
// starts. php-cgi -T 2 thus runs the warm-up, then the timed loop, in one
// process.
//
// Prints one line per request:
//   warmup calls N
//   timed calls N ns_per_call X
// and, where the kernel keeps scheduler statistics, for the timed loop the
// interpreter's thread's time on a CPU and waiting for one:
//   timed calls N on_cpu_ns_per_call X waiting_ns_per_call Y

function l10() { return 1; }
function l9() { return l10(); }
function l8() { return l9(); }
function l7() { return l8(); }
function l6() { return l7(); }
function l5() { return l6(); }
function l4() { return l5(); }
function l3() { return l4(); }
function l2() { return l3(); }
function l1() { return l2(); }

$marker = (string) getenv('ORVO_BENCH_MARKER');
$warmup = $marker !== '' && !file_exists($marker);
$outer = $warmup ? 100 : (int) getenv('ORVO_BENCH_OUTER');
if ($outer <= 0) $outer = 300000;

$profiling = function_exists('xhprof_enable');
if ($profiling) xhprof_enable();

// The main thread's (the interpreter's) alone: run time, run-queue wait.
$sched = @file_get_contents('/proc/self/schedstat');
$start = microtime(true);
for ($i = 0; $i < $outer; ++$i) {
  l1();
}
$elapsed = microtime(true) - $start;
$schedAfter = @file_get_contents('/proc/self/schedstat');

if ($profiling) xhprof_disable();

$calls = $outer * 10;
if ($warmup) {
  touch($marker);
  usleep(100000);
  echo "warmup calls $calls\n";
} else {
  printf("timed calls %d ns_per_call %.1f\n", $calls, $elapsed * 1e9 / $calls);
  if ($sched !== false && $schedAfter !== false) {
    $a = explode(' ', trim($sched));
    $b = explode(' ', trim($schedAfter));
    printf("timed calls %d on_cpu_ns_per_call %.1f waiting_ns_per_call %.1f\n", $calls,
           ($b[0] - $a[0]) / $calls, ($b[1] - $a[1]) / $calls);
  }
}
