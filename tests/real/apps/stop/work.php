<?php
// A hundred calls; or, asked for some milliseconds, ten calls every ten
// milliseconds for that long.
function step($i)
{
    return $i + 1;
}

$until = microtime(true) + (isset($_GET['ms']) ? (int) $_GET['ms'] : 0) / 1000.0;
$i = 0;
if (!isset($_GET['ms'])) {
    for ($n = 0; $n < 100; $n++) {
        $i = step($i);
    }
}
while (microtime(true) < $until) {
    for ($n = 0; $n < 10; $n++) {
        $i = step($i);
    }
    usleep(10000);
}
echo $i, "\n";
