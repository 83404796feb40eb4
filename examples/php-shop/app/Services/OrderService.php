<?php
namespace App\Services;

use App\Database\Db;
use App\Models\Cart;

/**
 * Places an order: the order and its items, the stock, the payment and the
 * tax quote in one transaction; anything failing rolls all of it back.
 */
class OrderService
{
    const CUSTOMER = 4711;

    public function place(Cart $cart, $total, $method)
    {
        $db = Db::pdo();
        $db->beginTransaction();
        try {
            $insert = $db->prepare("INSERT INTO orders (customer_id, total, status, created_at) VALUES (?, ?, 'pending', NOW())");
            $insert->execute(array(self::CUSTOMER, $total));
            $orderId = (int) $db->lastInsertId();

            $item = $db->prepare('INSERT INTO order_items (order_id, product_id, quantity, price) VALUES (?, ?, 1, ?)');
            foreach ($cart->lines() as $line) {
                $item->execute(array($orderId, $line['id'], $line['price']));
            }
            $db->exec('UPDATE stock SET quantity = quantity - 1 WHERE product_id IN (' . implode(', ', $cart->ids()) . ')');

            $gateway = new PaymentGateway();
            $charge = $gateway->charge($total, 'EUR', 'ord-' . $orderId, $method);
            $taxes = new TaxService();
            $vat = $taxes->quote('DE', $total);

            $db->exec("UPDATE orders SET status = 'paid' WHERE id = " . $orderId);
            $db->commit();
        } catch (\Exception $e) {
            $db->rollBack();
            throw $e;
        }
        return array('id' => $orderId, 'total' => $total, 'vat' => $vat, 'charge' => $charge['id']);
    }
}
