<?php
namespace App\Support;

class Money
{
    public static function add($a, $b)
    {
        return round((float) $a + (float) $b, 2);
    }

    public static function format($amount, $currency = 'EUR')
    {
        return number_format((float) $amount, 2, '.', '') . ' ' . $currency;
    }
}
