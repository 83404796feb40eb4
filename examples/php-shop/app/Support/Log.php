<?php
namespace App\Support;

class Log
{
    public static function warning(\Exception $e)
    {
        error_log(sprintf('shop warning: %s: %s at %s:%d', get_class($e), $e->getMessage(), $e->getFile(), $e->getLine()));
    }
}
