<h1>Catalog</h1>
<p><?php foreach ($categories as $category): ?><span class="category"><?= e($category['title']) ?></span> <?php endforeach ?></p>
<table>
<?php foreach ($products['items'] as $product) { include __DIR__ . '/_row.php'; } ?>
</table>
<p><?= (int) $products['total'] ?> products</p>
