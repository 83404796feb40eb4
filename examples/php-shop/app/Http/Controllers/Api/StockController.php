<?php
namespace App\Http\Controllers\Api;

use App\Database\Db;
use App\Http\Response;

class StockController
{
    public function stock()
    {
        $rows = Db::pdo()->query('SELECT product_id, quantity FROM stock WHERE quantity < 5');
        $low = array();
        foreach ($rows->fetchAll(\PDO::FETCH_ASSOC) as $row) {
            $low[] = array('id' => (int) $row['product_id'], 'quantity' => (int) $row['quantity']);
        }
        return Response::json(array('low' => $low));
    }
}
