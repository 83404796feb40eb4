<?php
// The shop's remote partners in one script for the engine's built-in web
// server (php -S 127.0.0.1:PORT peers/router.php):
//   POST /v1/charges              the payment provider: 201 and the charge as JSON
//   POST /soap/TaxService         the tax office: a SOAP service quoting VAT
//   GET  /v2/customers/N/orders   the order service, down for maintenance: 503
$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
$method = $_SERVER['REQUEST_METHOD'];

if ($method === 'POST' && $path === '/v1/charges') {
    $charge = json_decode(file_get_contents('php://input'), true);
    http_response_code(201);
    header('Content-Type: application/json');
    echo json_encode(array(
        'id' => 'ch_' . substr(sha1(uniqid('', true)), 0, 16),
        'status' => 'succeeded',
        'amount' => isset($charge['amount']) ? $charge['amount'] : null,
        'currency' => isset($charge['currency']) ? $charge['currency'] : null,
    ));
    return true;
}

if ($path === '/soap/TaxService') {
    require __DIR__ . '/TaxQuotes.php';
    $server = new SoapServer(null, array('uri' => 'urn:orvo-shop:tax'));
    $server->setClass('TaxQuotes');
    $server->handle();
    return true;
}

if (preg_match('#^/v2/customers/\d+/orders$#', $path)) {
    http_response_code(503);
    header('Content-Type: application/json');
    header('Retry-After: 60');
    echo json_encode(array('error' => 'maintenance'));
    return true;
}

http_response_code(404);
header('Content-Type: text/plain');
echo "no such endpoint: $method $path\n";
return true;
