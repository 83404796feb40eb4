<?php
namespace App\Http\Controllers;

use App\Http\Request;
use App\Models\Cart;
use App\Services\OrderService;
use App\Services\PaymentDeclined;

class CheckoutController extends Controller
{
    public function submit(Request $request)
    {
        $cart = Cart::fromRequest($request);
        $total = $cart->total();
        $orders = new OrderService();
        try {
            $order = $orders->place($cart, $total, $request->input('payment', 'card'));
        } catch (PaymentDeclined $e) {
            return $this->view('errors/payment', array('title' => 'Payment declined', 'reason' => $e->getMessage()), 402);
        }
        return $this->view('checkout/done', array('title' => 'Thank you', 'order' => $order));
    }
}
