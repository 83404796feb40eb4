<?php
// The mysql extension: links by host:port and by host:/socket, a database
// chosen with mysql_select_db, queries with and without their link.
error_reporting(E_ALL & ~E_DEPRECATED);
$db = require __DIR__ . '/dbconfig.php';

$link = mysql_connect($db['host'] . ':' . $db['port'], $db['user'], $db['password']);
mysql_select_db('shop', $link);          // result unused: not taken as chosen
$r = mysql_query('SELECT COUNT(*) FROM shop.items', $link);
echo mysql_result($r, 0), "\n";
$chosen = mysql_select_db('shop', $link);
$r = mysql_query('SELECT name FROM items WHERE id = 1', $link);
echo mysql_result($r, 0), "\n";
$r = mysql_query('SELECT price FROM items WHERE id = 2');   // the last link, implicitly
echo mysql_result($r, 0), "\n";
$bad = mysql_query('SELECT * FROM no_such_table', $link);
echo var_export($bad, true), ' ', mysql_error($link), "\n";
$r = mysql_db_query('other', 'SELECT body FROM notes WHERE id = 1');
echo mysql_result($r, 0), "\n";

$persistent = mysql_pconnect('localhost:' . $db['socket'], $db['user'], $db['password']);
$r = mysql_query('SELECT 7', $persistent);
echo mysql_result($r, 0), "\n";
