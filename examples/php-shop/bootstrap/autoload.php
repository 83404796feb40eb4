<?php
// Where the classes are: the application's own under App\ (one file per
// class below app/), the HTTP client and its event dispatcher from the
// vendor folder (SHOP_VENDOR_DIR, or vendor/ beside the application).
require_once __DIR__ . '/../app/Support/ClassLoader.php';
require_once __DIR__ . '/../app/helpers.php';

$root = dirname(__DIR__);
$vendor = App\Support\Env::get('SHOP_VENDOR_DIR', $root . '/vendor');

$loader = new App\Support\ClassLoader();
$loader->addPsr4('App\\', $root . '/app');
$loader->addPsr0('Guzzle', $vendor . '/guzzle3/src');
$loader->addPsr0('Symfony\\Component\\EventDispatcher', $vendor . '/symfony-event-dispatcher');
$loader->register();
return $loader;
