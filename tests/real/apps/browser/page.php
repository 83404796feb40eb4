<?php
// A catalogue page of about 6 KB, more than the 4096 bytes of an output
// buffer, written at once or line by line with flush() after each line
// (?pieces). ?level sets the compression level of zlib.output_compression
// and ob_gzhandler before the first byte goes out (0: stored deflate
// blocks, which carry the page's bytes as they are); ?gzhandler compresses
// through ob_gzhandler.
if (isset($_GET['level'])) {
    ini_set('zlib.output_compression_level', (int) $_GET['level']);
}
if (isset($_GET['gzhandler'])) {
    ob_start('ob_gzhandler');
}

$lines = array(
    "<!DOCTYPE html>\n",
    "<html lang=\"en\">\n",
    "<head>\n",
    "<meta charset=\"utf-8\">\n",
    "<title>Catalogue</title>\n",
    "</head>\n",
    "<body>\n",
    "<h1>Catalogue</h1>\n",
    "<ul id=\"items\">\n",
);
$colours = array('red', 'green', 'blue', 'amber', 'violet');
for ($i = 1; $i <= 120; $i++) {
    $lines[] = sprintf("<li id=\"item-%d\">item %d, %s, %d in stock</li>\n",
                       $i, $i, $colours[$i % 5], ($i * 37) % 101);
}
$lines[] = "</ul>\n";
$lines[] = "<p id=\"last\">end of the catalogue</p>\n";
$lines[] = "</body>\n";
$lines[] = "</html>\n";

if (isset($_GET['pieces'])) {
    foreach ($lines as $line) {
        echo $line;
        flush();
    }
} else {
    echo implode('', $lines);
}
