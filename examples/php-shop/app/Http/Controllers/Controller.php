<?php
namespace App\Http\Controllers;

use App\Http\Response;
use App\View;

abstract class Controller
{
    protected function view($template, array $data = array(), $status = 200)
    {
        return new Response(View::render($template, $data), $status);
    }
}
