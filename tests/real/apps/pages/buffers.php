<?php
// Output buffers: nested, captured, flushed, discarded and filtered.
function shout($buffer)
{
    return strtoupper($buffer);
}

echo "level at start: ", ob_get_level(), "\n";
ob_start();
echo "outer ";
ob_start();
echo "inner";
$inner = ob_get_clean();
echo "[captured ", strlen($inner), " bytes: ", $inner, "] ";
ob_start('shout');
echo "filtered by a callback ";
ob_end_flush();
ob_start();
echo "dropped";
ob_end_clean();
ob_start();
echo "flushed from level ", ob_get_level(), " ";
ob_end_flush();
$outer = ob_get_contents();
ob_end_flush();
echo "\nouter held ", strlen($outer), " bytes\n";

// Unbuffered again: output straight through, then a buffer left open for
// the engine to flush at the end of the request.
echo "level now: ", ob_get_level(), "\n";
ob_start();
echo "left open\n";
