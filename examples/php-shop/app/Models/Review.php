<?php
namespace App\Models;

use App\Database\Db;

class Review
{
    public static function forProduct($id)
    {
        $link = Db::mysqli();
        $result = mysqli_query($link, 'SELECT author, rating, body FROM reviews WHERE product_id = ' . (int) $id . ' ORDER BY created_at DESC LIMIT 5');
        if ($result === false) {
            return array();
        }
        $reviews = mysqli_fetch_all($result, MYSQLI_ASSOC);
        mysqli_free_result($result);
        return $reviews;
    }
}
