<?php
namespace App\Providers;

use App\Database\Db;

class DatabaseServiceProvider extends ServiceProvider
{
    public function register()
    {
        // The connections themselves are opened on first use.
        Db::configure($this->app->make('config'));
    }
}
