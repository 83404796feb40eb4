<?php
// An exception nobody catches, thrown from a method called from nested
// functions: the engine's message and stack trace end the body.
class Checkout
{
    public function pay($amount)
    {
        throw new RuntimeException("payment of $amount refused", 402);
    }
}

function place_order($amount)
{
    $checkout = new Checkout();
    return $checkout->pay($amount);
}

function handle()
{
    try {
        place_order(5);
    } catch (LogicException $e) {
        echo "not this one\n";
    }
}

echo "<p>ordering</p>\n";
handle();
echo "never\n";
