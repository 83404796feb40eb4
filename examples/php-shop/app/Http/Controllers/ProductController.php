<?php
namespace App\Http\Controllers;

use App\Http\Request;
use App\Http\Response;
use App\Models\Review;
use App\Repositories\ProductRepository;

class ProductController extends Controller
{
    public function show(Request $request)
    {
        $id = (int) $request->query('id', 0);
        $repository = new ProductRepository();
        $product = $repository->find($id);
        if ($product === null) {
            return new Response('<h1>No such product</h1>', 404);
        }
        return $this->view('product/show', array(
            'title' => $product['name'],
            'product' => $product,
            'reviews' => Review::forProduct($id),
        ));
    }
}
