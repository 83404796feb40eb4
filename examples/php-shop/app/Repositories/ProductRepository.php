<?php
namespace App\Repositories;

use App\Database\Db;

class ProductRepository
{
    public function find($id)
    {
        $statement = Db::mysqli()->prepare('SELECT id, name, description, price FROM products WHERE id = ? AND active = 1');
        $statement->bind_param('i', $id);
        $statement->execute();
        $row = $statement->get_result()->fetch_assoc();
        $statement->close();
        return $row === null ? null : $row;
    }
}
