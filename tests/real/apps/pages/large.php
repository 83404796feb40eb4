<?php
// About a megabyte, not one repeated block, so that a lost or shifted
// piece shows.
header('Content-Type: text/plain');
$lines = array();
for ($i = 0; $i < 16384; $i++) {
    $lines[] = sprintf('%05d %s', $i, md5('line' . $i)) . str_repeat('.', 26);
}
echo implode("\n", $lines), "\n";
