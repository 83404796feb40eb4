<?php
// The request runs out of time in nested user code: the engine ends it
// with a fatal error from its timer.
set_time_limit(1);

function spin($depth)
{
    if ($depth > 0) {
        return spin($depth - 1);
    }
    // One line, so that the line the timer interrupts is always the same.
    for ($n = 0; true; $n = ($n + 1) % 1000);
}

echo "spinning\n";
spin(3);
