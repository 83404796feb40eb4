<?php
// The remote side, served by the built-in web server of the command-line
// interpreter without the probe: it writes one line per request it gets to
// the file named by PEER_RECORD (method, URI, then every header as
// "name: value", tab-separated) and answers as the path asks:
//   /status/<code>  that status with a short text body
//   /soap           a SOAP service (GetPrice; OutOfStock raises a fault)
//   anything else   200 with "ok"
class PriceService
{
    public function GetPrice($item)
    {
        return strlen($item);
    }

    public function OutOfStock()
    {
        throw new SoapFault('Server', 'out of stock');
    }
}

$line = $_SERVER['REQUEST_METHOD'] . ' ' . $_SERVER['REQUEST_URI'];
foreach (getallheaders() as $name => $value) {
    $line .= "\t" . $name . ': ' . strtr($value, "\t\r\n", '   ');
}
file_put_contents(getenv('PEER_RECORD'), $line . "\n", FILE_APPEND | LOCK_EX);

$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
if (preg_match('#^/status/(\d{3})$#', $path, $m)) {
    http_response_code((int) $m[1]);
    header('Content-Type: text/plain');
    echo 'status ', $m[1];
} elseif ($path === '/soap') {
    $server = new SoapServer(null, array('uri' => 'urn:prices'));
    $server->setClass('PriceService');
    $server->handle();
} else {
    header('Content-Type: text/plain');
    echo 'ok';
}
