<?php
namespace App\Http\Controllers;

use App\Http\Session;

class SessionController extends Controller
{
    public function logout()
    {
        Session::destroy();
        redirect('/');
    }
}
