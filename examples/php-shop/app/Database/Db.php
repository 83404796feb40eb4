<?php
namespace App\Database;

use App\Support\Config;

/**
 * The shop's two ways into the database: PDO for most pages, mysqli where
 * older code (the product page, the reviews) still uses it. Each opens
 * on first use and lives for the request.
 */
class Db
{
    private static $config;
    private static $pdo;
    private static $mysqli;

    public static function configure(Config $config)
    {
        self::$config = $config;
        self::$pdo = null;
        self::$mysqli = null;
    }

    public static function pdo()
    {
        if (self::$pdo === null) {
            $c = self::$config;
            $dsn = sprintf('mysql:host=%s;port=%d;dbname=%s;charset=utf8',
                           $c->get('db.host'), $c->get('db.port'), $c->get('db.name'));
            self::$pdo = new \PDO($dsn, $c->get('db.user'), $c->get('db.password'), array(
                \PDO::ATTR_ERRMODE => \PDO::ERRMODE_EXCEPTION,
                \PDO::ATTR_EMULATE_PREPARES => false,
            ));
        }
        return self::$pdo;
    }

    public static function mysqli()
    {
        if (self::$mysqli === null) {
            $c = self::$config;
            $link = new \mysqli($c->get('db.host'), $c->get('db.user'), $c->get('db.password'),
                                $c->get('db.name'), $c->get('db.port'));
            if ($link->connect_errno) {
                throw new \RuntimeException('database connection failed: ' . $link->connect_error);
            }
            $link->set_charset('utf8');
            self::$mysqli = $link;
        }
        return self::$mysqli;
    }
}
