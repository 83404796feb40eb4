<?php
// One client, then one request after another over the paths the query
// lists (comma-separated), each taken quietly, the objects of one request
// let go before the next is made; the statuses in order.
require __DIR__ . '/lib/autoload.php';

use Guzzle\Http\Client;

$client = new Client('http://127.0.0.1:' . (int) $_GET['peer']);
$statuses = array();
foreach (explode(',', $_GET['paths']) as $path) {
    $request = $client->get($path);
    $request->getEventDispatcher()->addListener('request.error', function ($event) {
        $event->stopPropagation();
    });
    $statuses[] = $request->send()->getStatusCode();
    unset($request);
}
echo implode(' ', $statuses), "\n";
