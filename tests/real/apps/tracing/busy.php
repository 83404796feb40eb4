<?php
// Work for as long as the time limit the script sets allows: traced calls
// between stretches of plain arithmetic, so that the time-out falls in
// either.
function leaf($i)
{
    $sum = 0;
    for ($n = 0; $n < 5000; $n++) {
        $sum += $n * $i;
    }
    return $sum;
}

function branch($i)
{
    return leaf($i) + leaf($i + 1);
}

set_time_limit(1);
for ($i = 0; ; $i++) {
    branch($i);
}
