<h1>Results for <?= e($q) ?></h1>
<?php if ($degraded): ?><p>Search is slow right now; these are the closest names.</p><?php endif ?>
<ul>
<?php foreach ($results as $product): ?>
  <li><a href="<?= route('product', array('id' => $product['id'])) ?>"><?= e($product['name']) ?></a></li>
<?php endforeach ?>
</ul>
