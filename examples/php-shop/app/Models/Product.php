<?php
namespace App\Models;

use App\Database\Db;
use App\Database\QueryBuilder;

class Product
{
    public static function featured()
    {
        $rows = Db::pdo()->query('SELECT id, name, price FROM products WHERE featured = 1 ORDER BY updated_at DESC LIMIT 4');
        return $rows->fetchAll(\PDO::FETCH_ASSOC);
    }

    public static function paginate($perPage, $page)
    {
        $items = QueryBuilder::newQuery('SELECT p.id, p.name, p.price, s.quantity FROM products p JOIN stock s ON s.product_id = p.id WHERE p.active = 1 ORDER BY p.name')
            ->forPage($page, $perPage)
            ->get();
        $count = Db::pdo()->query('SELECT COUNT(*) FROM products WHERE active = 1');
        return array('items' => $items, 'total' => (int) $count->fetchColumn());
    }

    public static function prices(array $ids)
    {
        if (!$ids) {
            return array();
        }
        $marks = implode(', ', array_fill(0, count($ids), '?'));
        $statement = Db::pdo()->prepare("SELECT id, name, price FROM products WHERE id IN ($marks)");
        $statement->execute(array_values($ids));
        return $statement->fetchAll(\PDO::FETCH_ASSOC);
    }

    public static function fallbackSearch($q)
    {
        $statement = Db::pdo()->prepare('SELECT id, name, price FROM products WHERE name LIKE ? LIMIT 20');
        $statement->execute(array('%' . $q . '%'));
        return $statement->fetchAll(\PDO::FETCH_ASSOC);
    }
}
