<?php
namespace App\Reports;

use App\Database\Db;

/** Sales by month, laid out as a fixed-width table. */
class SalesReport
{
    public function build($from, $to)
    {
        $statement = Db::pdo()->prepare("SELECT DATE_FORMAT(o.created_at, '%Y-%m') AS month, COUNT(*) AS items, SUM(i.quantity * i.price) AS amount FROM orders o JOIN order_items i ON i.order_id = o.id WHERE o.created_at BETWEEN ? AND ? GROUP BY month ORDER BY month");
        $statement->execute(array($from . ' 00:00:00', $to . ' 23:59:59'));
        $data = $statement->fetchAll(\PDO::FETCH_ASSOC);
        $sections = array();
        include __DIR__ . '/sections/monthly.php';
        return $sections;
    }

    public function rows(array $data)
    {
        $widths = RowFormatter::widths($data);
        $lines = array();
        foreach ($data as $row) {
            $lines[] = RowFormatter::row($row, $widths);
        }
        return $lines;
    }
}
