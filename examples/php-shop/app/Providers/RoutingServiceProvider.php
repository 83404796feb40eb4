<?php
namespace App\Providers;

use App\Routing\Router;

class RoutingServiceProvider extends ServiceProvider
{
    public function register()
    {
        $root = $this->app->make('path.root');
        $this->app->singleton('router', function () use ($root) {
            $router = new Router();
            require $root . '/app/routes.php';
            return $router;
        });
    }
}
