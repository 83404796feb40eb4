<?php
// Functions, methods, static methods, a closure, the include kinds and
// eval, called from the top-level script.
require_once __DIR__ . '/lib/Cart.php';
require_once __DIR__ . '/lib/Cart.php';
include __DIR__ . '/lib/config.php';

function format_total($value)
{
    return sprintf('%.2f', $value);
}

function in_eval()
{
    return 'evaluated';
}

function render(Cart $cart)
{
    $cart->add(2);
    Cart::make();
    $formatted = array_map(function ($value) {
        return format_total($value);
    }, array($cart->total()));
    eval('in_eval();');
    return $formatted[0];
}

echo '[basics] ', render(new Cart()), ' ', config_value(), "\n";
