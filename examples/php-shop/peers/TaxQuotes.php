<?php
/** What the tax office's SOAP service offers. */
class TaxQuotes
{
    private static $rates = array('DE' => 0.19, 'FR' => 0.20, 'AT' => 0.20);

    public function quote($country, $amount)
    {
        $rate = isset(self::$rates[$country]) ? self::$rates[$country] : 0.0;
        return round($amount * $rate, 2);
    }
}
