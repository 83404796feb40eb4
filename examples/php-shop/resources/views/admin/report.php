<?php foreach ($sections as $section): ?>
<h2><?= e($section['title']) ?></h2>
<pre><?php foreach ($section['lines'] as $line) { echo e($line), "\n"; } ?></pre>
<?php endforeach ?>
