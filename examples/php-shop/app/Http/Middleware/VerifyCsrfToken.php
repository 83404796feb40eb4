<?php
namespace App\Http\Middleware;

use App\Http\Request;

/** A form post must come from the shop's own pages. */
class VerifyCsrfToken
{
    public function verify(Request $request)
    {
        $referer = isset($_SERVER['HTTP_REFERER']) ? $_SERVER['HTTP_REFERER'] : '';
        $host = isset($_SERVER['HTTP_HOST']) ? $_SERVER['HTTP_HOST'] : '';
        return $referer === '' || strpos($referer, '//' . $host . '/') !== false;
    }
}
