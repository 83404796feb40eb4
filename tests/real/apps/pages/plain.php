<!DOCTYPE html>
<html>
<head>
<title>Plain page</title>
</head>
<body>
<h1>Plain page</h1>
<p>Static markup around a little PHP: <?php echo 6 * 7; ?>.</p>
<ul>
<?php foreach (array('alpha', 'beta', 'gamma') as $i => $name): ?>
  <li id="item-<?php echo $i; ?>"><?php echo htmlspecialchars($name); ?></li>
<?php endforeach; ?>
</ul>
</body>
</html>
