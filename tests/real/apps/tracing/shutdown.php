<?php
// What runs after the main script: a shutdown function, a destructor and an
// output buffer's handler, in the engine's order.
class Session
{
    public function __destruct()
    {
        save_session();
    }
}

function save_session()
{
}

function flush_log($what)
{
}

function on_shutdown($what)
{
    flush_log($what);
}

function page_filter($buffer)
{
    return strtoupper($buffer);
}

function main()
{
    $GLOBALS['session'] = new Session();
    register_shutdown_function('on_shutdown', 'done');
    ob_start('page_filter');
    echo "page\n";
}

main();
