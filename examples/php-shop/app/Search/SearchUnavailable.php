<?php
namespace App\Search;

class SearchUnavailable extends \RuntimeException
{
}
