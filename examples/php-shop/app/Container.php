<?php
namespace App;

/** Services by name: made once, on first use. */
class Container
{
    private static $current;
    private $factories = array();
    private $instances = array();

    public function __construct()
    {
        self::$current = $this;
    }

    public static function current()
    {
        return self::$current;
    }

    public function instance($name, $value)
    {
        $this->instances[$name] = $value;
    }

    public function singleton($name, $factory)
    {
        $this->factories[$name] = $factory;
    }

    public function make($name)
    {
        if (!array_key_exists($name, $this->instances)) {
            if (!isset($this->factories[$name])) {
                throw new \InvalidArgumentException("no service named $name");
            }
            $factory = $this->factories[$name];
            $this->instances[$name] = $factory($this);
        }
        return $this->instances[$name];
    }
}
