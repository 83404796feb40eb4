<?php
// A page that states its own length. Under zlib.output_compression the
// engine then leaves the page uncompressed.
$page = "<!DOCTYPE html>\n<html><head><title>sized</title></head>"
      . "<body><p>a page the application sized</p></body></html>\n";
header('Content-Length: ' . strlen($page));
echo $page;
