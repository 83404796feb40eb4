<?php
namespace App\Reports;

class RowFormatter
{
    public static function widths(array $rows)
    {
        $widths = array('month' => 7, 'items' => 5, 'amount' => 6);
        foreach ($rows as $row) {
            $widths['items'] = max($widths['items'], strlen($row['items']));
            // Meant to be the printed width of the amount; it is the amount
            // in cents, which a large wholesale month turns into a column
            // wider than the memory limit.
            $widths['amount'] = max($widths['amount'], (int) round($row['amount'] * 100));
        }
        return $widths;
    }

    public static function row(array $row, array $widths)
    {
        $cells = array();
        foreach ($widths as $column => $width) {
            $cells[] = self::cell($row[$column], $width);
        }
        return implode(' | ', $cells);
    }

    public static function cell($value, $width)
    {
        return str_pad((string) $value, $width, ' ', STR_PAD_LEFT);
    }
}
