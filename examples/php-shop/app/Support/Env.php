<?php
namespace App\Support;

/**
 * The shop's settings come from server variables (Apache SetEnv, FPM
 * env[...]), so any server can serve it; the process environment is the
 * fallback for the built-in server and the command line.
 */
class Env
{
    public static function get($name, $default = null)
    {
        if (isset($_SERVER[$name]) && $_SERVER[$name] !== '') {
            return $_SERVER[$name];
        }
        $value = getenv($name);
        return ($value === false || $value === '') ? $default : $value;
    }
}
