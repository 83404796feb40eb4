<?php
function square($x)
{
    return $x * $x;
}

function squares($n)
{
    for ($i = 1; $i <= $n; $i++) {
        yield square($i);
    }
}

$total = 0;
foreach (squares(3) as $value) {
    $total += $value;
}
echo $total, "\n";
