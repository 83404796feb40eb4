<?php
namespace App\Http\Controllers;

use App\Models\Product;

class HomeController extends Controller
{
    public function index()
    {
        return $this->view('home/index', array('title' => 'Orvo Shop', 'featured' => Product::featured()));
    }
}
