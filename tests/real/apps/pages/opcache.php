<?php
// Whether opcache serves this request, and whether it holds the page with
// includes, eval and closures compiled.
header('Content-Type: text/plain');
$status = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
if (!$status || !$status['opcache_enabled']) {
    echo "opcache off\n";
} else {
    echo "opcache on, index.php ", opcache_is_script_cached(__DIR__ . '/index.php') ? 'cached' : 'not cached', "\n";
}
