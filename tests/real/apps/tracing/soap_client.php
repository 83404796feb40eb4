<?php
// SoapClient's methods call __doRequest through the engine's call
// interface, as call_user_func does.
$client = new SoapClient(null, array(
    'location' => 'http://127.0.0.1:' . $_SERVER['SERVER_PORT'] . '/soap_server.php',
    'uri' => 'urn:prices',
));
echo $client->GetPrice('apple'), "\n";
try {
    $client->OutOfStock();
} catch (SoapFault $fault) {
    echo 'fault: ', $fault->getMessage(), "\n";
}
echo call_user_func(array($client, 'GetPrice'), 'kiwi'), "\n";
