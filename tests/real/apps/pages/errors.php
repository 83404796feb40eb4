<?php
// Errors that do not end the request: a user handler, the @ operator,
// user-triggered errors, an error in eval'd code, and the engine's own
// display once the handler is gone.
function handler($number, $message, $file, $line)
{
    echo "handled $number '$message' at ", basename($file), ":$line, reporting ", error_reporting(), "\n";
    return $number !== E_USER_NOTICE;  // a user notice goes on to the engine too
}

function divide($a, $b)
{
    return @($a / $b);
}

set_error_handler('handler');
echo "suppressed: ", var_export(divide(1, 0), true), "\n";
trigger_error('custom warning', E_USER_WARNING);
trigger_error('custom notice', E_USER_NOTICE);
eval('$x = $undefined_in_eval + 1;');
$last = error_get_last();
echo "last: ", $last['message'], "\n";
restore_error_handler();
echo "unhandled: ", $undefined_variable, "\n";
echo strlen(), "\n";
