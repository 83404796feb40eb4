<?php
// PDO against MySQL, in the error mode the request asks for.
$db = require __DIR__ . '/dbconfig.php';
$exceptions = isset($_GET['mode']) && $_GET['mode'] === 'exception';

$pdo = new PDO('mysql:host=' . $db['host'] . ';port=' . $db['port'] . ';dbname=shop',
               $db['user'], $db['password']);
$pdo->setAttribute(PDO::ATTR_ERRMODE, $exceptions ? PDO::ERRMODE_EXCEPTION : PDO::ERRMODE_SILENT);

$r = $pdo->query('SELECT name FROM items WHERE id = 1');
echo $r->fetchColumn(), "\n";
$n = $pdo->exec('UPDATE items SET price = price WHERE id = 1');
$stmt = $pdo->prepare('SELECT name FROM items WHERE id = ?');
$ok = $stmt->execute(array(2));
echo $stmt->fetchColumn(), "\n";
$r = $pdo->query('SELECT id FROM items', PDO::FETCH_NUM);   // with a fetch mode: plainly

$pdo->beginTransaction();
$n = $pdo->exec("INSERT INTO items (id, name, price) VALUES (300, 'ghost', 1)");
$undone = $pdo->rollBack();
$pdo->beginTransaction();
$done = $pdo->commit();
try {
    $pdo->rollBack();   // no transaction: PDO throws in every error mode
} catch (PDOException $e) {
    echo 'caught ', $e->getMessage(), "\n";
}

try {
    $bad = $pdo->query('SELECT * FROM no_such_table');
    echo var_export($bad, true), "\n";
} catch (PDOException $e) {
    echo 'caught ', $e->getMessage(), "\n";
}
$insert = $pdo->prepare('INSERT INTO items (id, name, price) VALUES (?, ?, ?)');
try {
    $dup = $insert->execute(array(1, 'again', 1));
    echo var_export($dup, true), "\n";
} catch (PDOException $e) {
    echo 'caught ', $e->getMessage(), "\n";
}

$bySocket = new PDO('mysql:unix_socket=' . $db['socket'] . ';dbname=shop', $db['user'], $db['password']);
$r = $bySocket->query('SELECT 4');
echo "done\n";
