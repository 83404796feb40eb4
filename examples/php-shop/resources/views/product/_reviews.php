<section class="reviews">
<?php foreach ($reviews as $review): ?>
  <p><?= stars($review['rating']) ?>  <?= e($review['body']) ?> - <?= e($review['author']) ?></p>
<?php endforeach ?>
</section>
