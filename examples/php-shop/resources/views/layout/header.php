<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title><?= e($title) ?> - Orvo Shop</title>
</head>
<body>
<nav><a href="<?= route('home') ?>">Home</a> | <a href="<?= route('catalog') ?>">Catalog</a> | <a href="<?= route('orders') ?>">Orders</a> | <a href="/logout">Log out</a></nav>
<main>
