<?php
namespace App\Services;

use App\Container;

/** The tax office's SOAP service quotes the VAT of an amount. */
class TaxService
{
    public function quote($country, $amount)
    {
        $client = new \SoapClient(null, array(
            'location' => Container::current()->make('config')->get('tax.url'),
            'uri' => 'urn:orvo-shop:tax',
            'connection_timeout' => 2,
            'exceptions' => true,
        ));
        return (float) $client->__soapCall('quote', array($country, $amount));
    }
}
