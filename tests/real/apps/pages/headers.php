<?php
// Headers, cookies and statuses set by the script. Cookies carry no expiry:
// PHP would derive Max-Age from the clock, and the replies are compared
// byte for byte across runs.
$case = isset($_GET['case']) ? $_GET['case'] : 'plain';

header('X-Pages-Case: ' . $case);
header('X-Multi: first');
header('X-Multi: second', false);
header('X-Replaced: old');
header('X-Replaced: new');
header('X-Removed: yes');
header_remove('X-Removed');
header('Cache-Control: no-store');
setcookie('plain', 'a value; with = signs');
setcookie('scoped', 'v', 0, '/headers', '127.0.0.1', false, true);
setrawcookie('raw', 'already%20encoded');

switch ($case) {
    case '404':
        http_response_code(404);
        echo "<h1>Not here</h1>\n";
        break;
    case 'redirect':
        header('Location: /plain.php?from=headers', true, 302);
        echo "Moved to /plain.php\n";
        break;
    default:
        header('Content-Type: text/plain; charset=iso-8859-1');
        echo 'status ', http_response_code(), ', ', count(headers_list()), " headers listed\n";
        foreach (headers_list() as $line) {
            echo $line, "\n";
        }
}
