<?php
// A notice, then a fatal error in nested calls; the shutdown function
// still runs and sees the error. With ?quiet=1 the error is not displayed
// and nothing is output before it, so the engine answers 500.
$quiet = isset($_GET['quiet']);
if ($quiet) {
    ini_set('display_errors', '0');
}

register_shutdown_function(function () {
    $error = error_get_last();
    echo "\nshutdown saw: ", $error['type'], ' ', $error['message'], ' line ', $error['line'], "\n";
});

function say($text)
{
    if (!$GLOBALS['quiet']) {
        echo $text;
    }
}

function inner()
{
    say("inner\n");
    $list = array();
    say($list['missing']);
    return no_such_function(1);
}

function outer()
{
    say("outer\n");
    return inner();
}

say("<p>start</p>\n");
outer();
echo "never\n";
