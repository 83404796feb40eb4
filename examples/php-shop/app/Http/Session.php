<?php
namespace App\Http;

class Session
{
    const COOKIE = 'shop_session';

    public static function destroy()
    {
        setcookie(self::COOKIE, '', 1, '/');
        unset($_COOKIE[self::COOKIE]);
    }
}
