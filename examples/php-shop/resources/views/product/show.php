<h1><?= e($product['name']) ?></h1>
<p class="price"><?= App\Support\Money::format($product['price']) ?></p>
<p><?= e($product['description']) ?></p>
<form method="post" action="<?= route('checkout') ?>"><input type="hidden" name="cart" value="<?= (int) $product['id'] ?>"><button>Buy now</button></form>
<?php include __DIR__ . '/_reviews.php'; ?>
