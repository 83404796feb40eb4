<?php
namespace App\Support;

/** The shop's settings, read once per request from the server variables. */
class Config
{
    private $values;

    public function __construct(array $values)
    {
        $this->values = $values;
    }

    public static function fromServer()
    {
        return new self(array(
            'db.host' => Env::get('SHOP_DB_HOST', '127.0.0.1'),
            'db.port' => (int) Env::get('SHOP_DB_PORT', '3306'),
            'db.name' => Env::get('SHOP_DB_NAME', 'shop'),
            'db.user' => Env::get('SHOP_DB_USER', 'shop'),
            'db.password' => Env::get('SHOP_DB_PASSWORD', ''),
            'payment.url' => self::base(Env::get('SHOP_PAYMENT_URL', 'http://127.0.0.1:8081/v1')),
            'tax.url' => Env::get('SHOP_TAX_URL', 'http://127.0.0.1:8081/soap/TaxService'),
            'orders.url' => self::base(Env::get('SHOP_ORDERS_URL', 'http://127.0.0.1:8081/v2')),
        ));
    }

    // A base URL ends in "/" so that relative paths resolve below it.
    private static function base($url)
    {
        return rtrim($url, '/') . '/';
    }

    public function get($key)
    {
        return isset($this->values[$key]) ? $this->values[$key] : null;
    }
}
