<?php
// Code the engine enters in less direct ways: autoloading, magic methods,
// callbacks from internal functions, generators, finally blocks and
// rethrown exceptions.
spl_autoload_register(function ($class) {
    echo "autoload $class\n";
    require __DIR__ . '/lib/' . $class . '.php';
});

class Magic
{
    private $data = array('colour' => 'green');

    public function __get($name)
    {
        return isset($this->data[$name]) ? $this->data[$name] : "no $name";
    }

    public function __call($name, $args)
    {
        return "$name(" . implode(', ', $args) . ")";
    }

    public static function __callStatic($name, $args)
    {
        return "static $name";
    }

    public function __toString()
    {
        return 'Magic as text';
    }
}

function countdown($from)
{
    try {
        for ($i = $from; $i > 0; $i--) {
            $reply = (yield $i);
            if ($reply !== null) {
                echo "  sent $reply\n";
            }
        }
    } finally {
        echo "  countdown finally\n";
    }
    return;
}

function risky($n)
{
    try {
        if ($n > 1) {
            throw new InvalidArgumentException("too big: $n");
        }
        return "fine $n";
    } finally {
        echo "risky finally $n\n";
    }
}

$m = new Magic();
echo $m->colour, ' ', $m->size, ' ', $m->paint('red', 'blue'), ' ', Magic::build(), ' ', $m, "\n";
echo Shelf::blank()->count(), " books on a blank shelf\n";
echo implode(',', array_map(array($m, 'twice'), array(1, 2))), "\n";
$list = array(3, 1, 2);
usort($list, function ($a, $b) {
    return $a - $b;
});
echo implode(' < ', $list), "\n";
echo call_user_func_array('risky', array(1)), "\n";

$gen = countdown(3);
foreach ($gen as $value) {
    echo "got $value\n";
    if ($value === 2) {
        echo "  send: ", $gen->send('two'), "\n";
    }
}
$early = countdown(5);
echo "first of five: ", $early->current(), "\n";
unset($early);

try {
    risky(2);
} catch (InvalidArgumentException $e) {
    try {
        throw new RuntimeException('wrapped', 0, $e);
    } catch (RuntimeException $outer) {
        echo get_class($outer), ' <- ', get_class($outer->getPrevious()), ': ', $outer->getPrevious()->getMessage(), "\n";
    }
}
