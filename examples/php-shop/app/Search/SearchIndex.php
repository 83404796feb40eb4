<?php
namespace App\Search;

class SearchIndex
{
    public static function query($q)
    {
        $client = new ClusterClient();
        $answer = $client->request('/products/_search?q=' . rawurlencode($q));
        return isset($answer['hits']) ? $answer['hits'] : array();
    }
}
