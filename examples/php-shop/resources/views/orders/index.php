<h1>Your orders</h1>
<ul>
<?php foreach ((array) $orders as $order): ?>
  <li>Order <?= (int) $order['id'] ?>: <?= App\Support\Money::format($order['total']) ?></li>
<?php endforeach ?>
</ul>
