<?php
// mysqli, procedural style.
$db = require __DIR__ . '/dbconfig.php';

$link = mysqli_connect($db['host'], $db['user'], $db['password'], 'shop', $db['port']);
$r = mysqli_query($link, 'SELECT name FROM items WHERE id = 1');
echo implode(',', mysqli_fetch_row($r)), "\n";
$bad = mysqli_query($link, 'SELECT * FROM no_such_table');
echo var_export($bad, true), "\n";
mysqli_query($link, 'SELECT * FROM no_such_table');   // failure nobody looks at
mysqli_select_db($link, 'other');
$r = mysqli_query($link, 'SELECT body FROM notes WHERE id = 1');
echo implode(',', mysqli_fetch_row($r)), "\n";

$stmt = mysqli_prepare($link, 'INSERT INTO notes (id, body) VALUES (?, ?)');
$id = 100;
$body = 'from mysqli';
mysqli_stmt_bind_param($stmt, 'is', $id, $body);
$first = mysqli_stmt_execute($stmt);
$again = mysqli_stmt_execute($stmt);   // the same key twice
echo var_export($first, true), ' ', var_export($again, true), "\n";
$none = mysqli_prepare($link, 'SELECT * FROM no_such_table WHERE id = ?');

mysqli_autocommit($link, false);
$r = mysqli_query($link, "UPDATE notes SET body = 'changed' WHERE id = 100");
$undone = mysqli_rollback($link);
$done = mysqli_commit($link);

$persistent = mysqli_connect('p:' . $db['host'], $db['user'], $db['password'], 'shop', $db['port']);
$r = mysqli_real_query($persistent, 'SELECT 1');

$bySocket = mysqli_init();
$ok = mysqli_real_connect($bySocket, 'localhost', $db['user'], $db['password'], 'shop', null, $db['socket']);
$r = mysqli_query($bySocket, 'SELECT 2');
echo "done\n";
