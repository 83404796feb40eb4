<?php
// The names in the global scope. The script names no request superglobal
// but $GLOBALS itself, so the engine creates none of those it makes on
// first use ($_SERVER, $_ENV, $_REQUEST): whoever else looks at them must
// leave that so.
header('Content-Type: text/plain');
echo implode(' ', array_keys($GLOBALS)), "\n";
