<?php
class Remote
{
    public function __call($name, $args)
    {
        return $this->dispatch($name);
    }

    public static function __callStatic($name, $args)
    {
        return $name;
    }

    private function dispatch($name)
    {
        return $name;
    }
}

$remote = new Remote();
echo $remote->fetchPrice(), ' ', Remote::build(), "\n";
