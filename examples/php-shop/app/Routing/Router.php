<?php
namespace App\Routing;

use App\Http\Request;
use App\Http\Response;

class Router
{
    private $routes = array();

    public function get($path, $action, array $middleware = array())
    {
        $this->routes[] = new Route('GET', $path, $action, $middleware);
    }

    public function post($path, $action, array $middleware = array())
    {
        $this->routes[] = new Route('POST', $path, $action, $middleware);
    }

    public function dispatch(Request $request)
    {
        $route = $this->match($request->method(), $request->path());
        if ($route === null) {
            return new Response('<h1>Not found</h1>', 404);
        }
        foreach ($route->middleware as $class) {
            $middleware = new $class();
            $middleware->verify($request);
        }
        list($class, $method) = explode('@', $route->action);
        $class = 'App\\Http\\Controllers\\' . $class;
        $controller = new $class();
        return $controller->$method($request);
    }

    public function match($method, $path)
    {
        foreach ($this->routes as $route) {
            if ($route->matches($method, $path)) {
                return $route;
            }
        }
        return null;
    }
}
