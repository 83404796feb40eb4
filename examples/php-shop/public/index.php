<?php
// The shop's front controller: every page of the site comes through here.
// It loads the class loader, boots the application and hands the request
// to the router.
require_once __DIR__ . '/../bootstrap/autoload.php';

$kernel = new App\Kernel(dirname(__DIR__));
$kernel->boot();
$kernel->handle(App\Http\Request::capture());
