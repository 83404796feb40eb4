<?php
namespace App\Services;

use App\Container;
use Guzzle\Http\Client;

/** The payment provider's REST API: one charge per order. */
class PaymentGateway
{
    public function charge($amount, $currency, $idempotencyKey, $method)
    {
        $client = new Client(Container::current()->make('config')->get('payment.url'));
        $request = $client->post('charges', array(
            'Content-Type' => 'application/json',
            'Idempotency-Key' => $idempotencyKey,
        ), json_encode(array('amount' => $amount, 'currency' => $currency, 'method' => $method)),
            array('timeout' => 10, 'connect_timeout' => 2, 'exceptions' => false));
        $response = $request->send();
        if ($response->getStatusCode() != 201) {
            throw new PaymentDeclined('payment provider answered ' . $response->getStatusCode());
        }
        return json_decode($response->getBody(true), true);
    }
}
