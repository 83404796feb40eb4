<?php
// exit() deep in nested calls, after output, with a buffer open.
function leave($depth)
{
    echo "depth $depth\n";
    if ($depth === 3) {
        echo "leaving\n";
        exit();
    }
    leave($depth + 1);
    echo "never after $depth\n";
}

function start()
{
    ob_start();
    echo "buffered before exit\n";
    leave(1);
}

echo "before\n";
start();
echo "never\n";
