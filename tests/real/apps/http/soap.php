<?php
// One SOAP call to the location the query gives (a path of the peer, or a
// port nobody listens on); a fault is caught and shown. With "own", the
// client is an application's subclass that does its own sending by handing
// each request on to the parent's transport. Nothing is written before the
// call is done.
class LoggingSoapClient extends SoapClient
{
    public $sent = 0;

    public function __doRequest($request, $location, $action, $version, $oneWay = 0)
    {
        ++$this->sent;
        return parent::__doRequest($request, $location, $action, $version, $oneWay);
    }
}

$location = isset($_GET['refused'])
    ? 'http://127.0.0.1:' . (int) $_GET['refused'] . '/soap?c=refused'
    : 'http://127.0.0.1:' . (int) $_GET['peer'] . $_GET['path'];
$options = array('location' => $location, 'uri' => 'urn:prices');
$client = isset($_GET['own']) ? new LoggingSoapClient(null, $options) : new SoapClient(null, $options);
try {
    $out = 'price ' . $client->__soapCall($_GET['op'], array('apple'));
} catch (SoapFault $fault) {
    $out = 'fault ' . $fault->faultcode . ': ' . $fault->getMessage();
}
if (isset($_GET['own'])) {
    $out .= ' (sent ' . $client->sent . ')';
}
echo $out, "\n";
