<?php
namespace App\Providers;

use App\Container;

abstract class ServiceProvider
{
    protected $app;

    public function __construct(Container $app)
    {
        $this->app = $app;
    }

    abstract public function register();
}
