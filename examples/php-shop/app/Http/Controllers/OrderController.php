<?php
namespace App\Http\Controllers;

use App\Services\OrderHistoryClient;

class OrderController extends Controller
{
    const CUSTOMER = 4711;

    public function history()
    {
        $client = new OrderHistoryClient();
        $orders = $client->forCustomer(self::CUSTOMER);
        if ($orders === null) {
            return $this->view('errors/503', array('title' => 'Orders unavailable'), 503);
        }
        return $this->view('orders/index', array('title' => 'Your orders', 'orders' => $orders));
    }
}
