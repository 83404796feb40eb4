<?php
namespace App\Services;

use App\Container;
use Guzzle\Http\Client;

/** The order service keeps every customer's past orders. */
class OrderHistoryClient
{
    public function forCustomer($customerId)
    {
        $client = new Client(Container::current()->make('config')->get('orders.url'));
        $request = $client->get('customers/' . (int) $customerId . '/orders', null,
                                array('timeout' => 10, 'connect_timeout' => 2, 'exceptions' => false));
        $response = $request->send();
        if (!$response->isSuccessful()) {
            return null;
        }
        return json_decode($response->getBody(true), true);
    }
}
