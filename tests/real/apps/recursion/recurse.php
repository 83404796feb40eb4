<?php
// A recursion to the depth asked for (or without end), reporting after the
// main script how deep it got, and a dot every thousand levels on the way
// (a recursion that ends at the memory limit leaves none to report with).
$GLOBALS['deepest'] = 0;

function recurse($depth, $limit)
{
    $GLOBALS['deepest'] = $depth;
    if ($depth % 1000 == 0) {
        echo '.';
    }
    if ($limit > 0 && $depth >= $limit) {
        return $depth;
    }
    return recurse($depth + 1, $limit);
}

function report_depth()
{
    echo "deepest ", $GLOBALS['deepest'], "\n";
}

register_shutdown_function('report_depth');

echo "reached ", recurse(1, isset($_GET['limit']) ? (int) $_GET['limit'] : 0), "\n";
