<h1>Thank you</h1>
<p>Order <?= (int) $order['id'] ?> is placed: <?= App\Support\Money::format($order['total']) ?>, VAT <?= App\Support\Money::format($order['vat']) ?>.</p>
