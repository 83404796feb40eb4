<?php
// The shop's pages: method, path, controller@action.
/** @var App\Routing\Router $router */
$router->get('/', 'HomeController@index');
$router->get('/catalog', 'CatalogController@index');
$router->get('/product', 'ProductController@show');
$router->post('/checkout', 'CheckoutController@submit', array('App\\Http\\Middleware\\VerifyCsrfToken'));
$router->get('/search', 'SearchController@index');
$router->get('/orders', 'OrderController@history');
$router->get('/admin/report', 'Admin\\ReportController@sales');
$router->get('/logout', 'SessionController@logout');
$router->get('/api/stock', 'Api\\StockController@stock');
