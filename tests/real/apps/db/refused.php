<?php
// Connections to a port nobody listens on.
error_reporting(E_ALL & ~E_DEPRECATED & ~E_WARNING);
$db = require __DIR__ . '/dbconfig.php';

$link = mysql_connect($db['host'] . ':' . $db['deadPort'], $db['user'], $db['password']);
echo var_export($link, true), "\n";
$link = mysqli_connect($db['host'], $db['user'], $db['password'], 'shop', $db['deadPort']);
echo var_export($link, true), "\n";
try {
    $pdo = new PDO('mysql:host=' . $db['host'] . ';port=' . $db['deadPort'] . ';dbname=shop',
                   $db['user'], $db['password']);
} catch (PDOException $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}

// The object style keeps an object whose connection failed.
$dead = new mysqli($db['host'], $db['user'], $db['password'], 'shop', $db['deadPort']);
echo $dead->connect_errno, "\n";
$r = $dead->query('SELECT 1');
echo var_export($r, true), "\n";

// mysqli reporting errors as exceptions.
mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
$live = new mysqli($db['host'], $db['user'], $db['password'], 'shop', $db['port']);
try {
    $r = $live->query('SELECT * FROM no_such_table');
} catch (mysqli_sql_exception $e) {
    echo get_class($e), ': ', $e->getMessage(), "\n";
}
