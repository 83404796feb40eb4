<?php
namespace App;

use App\Http\Request;

/**
 * The application: a container of services that its providers fill at
 * boot, and the router that turns a request into a controller call.
 */
class Kernel
{
    private $root;
    private $container;
    private $providers = array(
        'App\\Providers\\ConfigServiceProvider',
        'App\\Providers\\DatabaseServiceProvider',
        'App\\Providers\\RoutingServiceProvider',
    );

    public function __construct($root)
    {
        $this->root = $root;
        $this->container = new Container();
        $this->container->instance('path.root', $root);
    }

    public function boot()
    {
        foreach ($this->providers as $class) {
            $provider = new $class($this->container);
            $provider->register();
        }
        return $this;
    }

    public function handle(Request $request)
    {
        $router = $this->container->make('router');
        $router->dispatch($request)->send();
    }
}
