<?php
// Output pushed to the client piece by piece: without a length, the server
// sends the body chunked.
for ($i = 1; $i <= 8; $i++) {
    echo "line $i: ", str_repeat(chr(96 + $i), 40 * $i), "\n";
    flush();
}
echo "done\n";
