<?php
// A plain HTML page, its length left to the server.
function greeting($who) {
    return "hello " . $who;
}
echo "<html><head><title>page</title></head><body><p>" . greeting("reader") . "</p></body></html>\n";
