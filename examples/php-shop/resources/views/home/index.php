<h1>Welcome</h1>
<ul class="featured">
<?php foreach ($featured as $product): ?>
  <li><a href="<?= route('product', array('id' => $product['id'])) ?>"><?= e($product['name']) ?></a> <?= App\Support\Money::format($product['price']) ?></li>
<?php endforeach ?>
</ul>
<form method="get" action="<?= route('search') ?>"><input name="q"><button>Search</button></form>
