<?php
namespace App\Http\Controllers;

use App\Http\Request;
use App\Models\Product;
use App\Search\SearchIndex;
use App\Search\SearchUnavailable;
use App\Support\Log;

class SearchController extends Controller
{
    public function index(Request $request)
    {
        $q = (string) $request->query('q', '');
        $degraded = false;
        try {
            $results = SearchIndex::query($q);
        } catch (SearchUnavailable $e) {
            // The cluster is down: the database's LIKE is slower but answers.
            Log::warning($e);
            $results = Product::fallbackSearch($q);
            $degraded = true;
        }
        return $this->view('search/results', array('title' => 'Search', 'q' => $q,
                                                   'results' => $results, 'degraded' => $degraded));
    }
}
