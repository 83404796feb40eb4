<?php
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

$server = new SoapServer(null, array('uri' => 'urn:prices'));
$server->setClass('PriceService');
$server->handle();
