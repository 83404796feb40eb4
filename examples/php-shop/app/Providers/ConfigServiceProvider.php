<?php
namespace App\Providers;

use App\Support\Config;

class ConfigServiceProvider extends ServiceProvider
{
    public function register()
    {
        $this->app->instance('config', Config::fromServer());
    }
}
