<?php
// A page that states its own length, as a download or a cached page would.
$page = "<html><head><title>sized</title></head><body><p>a page the application sized</p></body></html>\n";
header('Content-Type: text/html; charset=UTF-8');
header('Content-Length: ' . strlen($page));
// The same length again, for a front that re-frames the body (Apache's
// FastCGI proxy sends it chunked and drops the length).
header('X-Stated-Length: ' . strlen($page));
echo $page;
