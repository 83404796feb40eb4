<?php
// One outgoing request through the client library, as the query describes
// it: the client's base URL (none when absent), the client method that
// makes the request ("create" builds it without one), its URI, and whether
// error responses are taken quietly instead of raised ("quiet"), and
// whether the send's result is dropped and the response asked for after it
// ("drop"). Nothing is written
// before the request is done, so the response's headers go out after it.
require __DIR__ . '/lib/autoload.php';

use Guzzle\Http\Client;

$client = new Client(isset($_GET['base']) ? $_GET['base'] : '');
$verb = $_GET['verb'];
$uri = $_GET['uri'];
$request = $verb === 'create' ? $client->createRequest('GET', $uri) : $client->$verb($uri);
if (!empty($_GET['quiet'])) {
    $request->getEventDispatcher()->addListener('request.error', function ($event) {
        $event->stopPropagation();
    });
}
try {
    if (!empty($_GET['drop'])) {
        $request->send();
        $response = $request->getResponse();
    } else {
        $response = $request->send();
    }
    $out = 'status ' . $response->getStatusCode() . ': ' . $response->getBody(true);
} catch (Exception $e) {
    $out = 'raised ' . get_class($e);
}
echo $out, "\n";
