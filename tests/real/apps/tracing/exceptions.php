<?php
class PaymentDeclined extends Exception
{
}

function charge($amount)
{
    throw new PaymentDeclined("declined: $amount", 7);
}

function checkout($uncaught)
{
    try {
        charge(5);
    } catch (PaymentDeclined $e) {
        echo "caught\n";
    }
    if ($uncaught) {
        charge(9);
    }
}

checkout(isset($_GET['uncaught']));
echo "done\n";
