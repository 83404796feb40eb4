<?php
namespace App\Routing;

class Route
{
    public $method;
    public $path;
    public $action;
    public $middleware;

    public function __construct($method, $path, $action, array $middleware)
    {
        $this->method = $method;
        $this->path = $path;
        $this->action = $action;
        $this->middleware = $middleware;
    }

    public function matches($method, $path)
    {
        return $this->method === $method && $this->path === $path;
    }
}
