<?php
// render() calls helper(); the page names the process that served it.
//
// With ?hold=<name> the request first waits, before any call, at a gate:
// it leaves "<name>.<pid>" in <site>/gate and goes on once the test has
// made "<name>.open" there (or after 20 seconds). A worker serves one
// request at a time, so requests held at the gate together are served by
// different workers. The waiting is top-level code calling only internal
// functions: it adds no call events.
if (isset($_GET['hold'])) {
    $gate = dirname(__DIR__) . '/gate/' . basename($_GET['hold']);
    touch($gate . '.' . getmypid());
    for ($waited = 0; $waited < 2000 && !file_exists($gate . '.open'); ++$waited) {
        usleep(10000);
        clearstatcache();
    }
}

function helper()
{
    return 2;
}

function render()
{
    return 'rendered ' . helper();
}

echo '[steer] ', render(), ' by ', getmypid(), "\n";
