<?php
namespace App\Http\Controllers;

use App\Http\Request;
use App\Models\Category;
use App\Models\Product;

class CatalogController extends Controller
{
    public function index(Request $request)
    {
        $page = max(1, (int) $request->query('page', 1));
        return $this->view('catalog/index', array(
            'title' => 'Catalog',
            'categories' => Category::all(),
            'products' => Product::paginate(20, $page),
        ));
    }
}
