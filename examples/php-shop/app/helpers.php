<?php
// Small functions the views and controllers use everywhere.

function e($text)
{
    return htmlspecialchars((string) $text, ENT_QUOTES, 'UTF-8');
}

function route($name, array $params = array())
{
    $paths = array('home' => '/', 'catalog' => '/catalog', 'product' => '/product',
                   'checkout' => '/checkout', 'search' => '/search', 'orders' => '/orders');
    $path = isset($paths[$name]) ? $paths[$name] : '/';
    return $params ? $path . '?' . http_build_query($params) : $path;
}

function stars($rating)
{
    return str_repeat('*', (int) $rating);
}

// Sends the browser elsewhere and ends the request here: nothing after
// a redirect may reach the page.
function redirect($to)
{
    header('Location: ' . $to, true, 302);
    exit;
}
