<?php
// Functions, methods, static methods, a closure, the include kinds and
// eval, called from the top-level script.
require_once __DIR__ . '/lib/Shelf.php';
require_once __DIR__ . '/lib/Shelf.php';
include __DIR__ . '/lib/settings.php';

function label($count)
{
    return sprintf('%d books', $count);
}

function evaluated()
{
    return 'from eval';
}

function show(Shelf $shelf)
{
    $shelf->put('a');
    $shelf->put('b');
    Shelf::blank();
    $labels = array_map(function ($count) {
        return label($count);
    }, array($shelf->count()));
    $fromEval = eval('return evaluated();');
    return $labels[0] . ', ' . $fromEval;
}

echo '<p>', show(new Shelf()), ' / ', setting('title'), "</p>\n";
