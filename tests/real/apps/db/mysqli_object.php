<?php
// mysqli, object style.
$db = require __DIR__ . '/dbconfig.php';

$shop = new mysqli($db['host'], $db['user'], $db['password'], 'shop', $db['port']);
$r = $shop->query('SELECT name FROM items WHERE id = 2');
echo implode(',', $r->fetch_row()), "\n";
$bad = $shop->query('SELECT * FROM no_such_table');
echo var_export($bad, true), "\n";
$shop->select_db('other');
$ok = $shop->real_query('SELECT COUNT(*) FROM notes');
$count = $shop->store_result();
echo implode(',', $count->fetch_row()), "\n";
$r = $shop->query('SELECT 1', MYSQLI_STORE_RESULT);   // with a result mode: reported plainly

$stmt = $shop->prepare('INSERT INTO notes (id, body) VALUES (?, ?)');
$id = 200;
$body = 'from mysqli_stmt';
$stmt->bind_param('is', $id, $body);
$first = $stmt->execute();
$again = $stmt->execute();
echo var_export($first, true), ' ', var_export($again, true), "\n";

$shop->autocommit(false);
$shop->query("UPDATE notes SET body = 'changed' WHERE id = 200");
$undone = $shop->rollback();
$done = $shop->commit();

$late = mysqli_init();
$ok = $late->real_connect($db['host'], $db['user'], $db['password'], 'shop', $db['port']);
$r = $late->query('SELECT 3');
echo "done\n";
