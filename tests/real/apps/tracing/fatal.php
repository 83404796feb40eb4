<?php
// One error that ends the request, three calls deep.
class Cart
{
}

function takes_cart(Cart $cart)
{
}

function after_eval()
{
}

function level3($kind)
{
    switch ($kind) {
        case 'undefined':
            undefined_function();
            break;
        case 'user':
            trigger_error('stock service down', E_USER_ERROR);
            break;
        case 'timeout':
            set_time_limit(1);
            for ($i = 0; ; $i++) {
            }
            break;
        case 'memory':
            ini_set('memory_limit', '16M');
            $rows = array();
            for (;;) {
                $rows[] = str_repeat('x', 10000);
            }
            break;
        case 'typehint':
            takes_cart('not a cart');
            break;
        case 'require':
            require __DIR__ . '/lib/missing.php';
            break;
        case 'parse':
            include __DIR__ . '/lib/broken.php';
            break;
        case 'evalparse':
            $result = eval('this is not php');
            echo 'eval gave ', var_export($result, true), "\n";
            after_eval();
            break;
    }
}

function level2($kind)
{
    level3($kind);
}

function level1($kind)
{
    level2($kind);
}

level1($_GET['kind']);
echo "not reached\n";
