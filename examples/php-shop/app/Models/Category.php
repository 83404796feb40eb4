<?php
namespace App\Models;

use App\Database\Db;

class Category
{
    public static function all()
    {
        return Db::pdo()->query('SELECT id, slug, title FROM categories ORDER BY position')->fetchAll(\PDO::FETCH_ASSOC);
    }
}
