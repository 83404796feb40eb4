<?php
// A small page: 21 user calls that build a short list and render it, the
// arrays and strings made and dropped in each request.
function item($i)
{
    return array('id' => $i, 'name' => 'item ' . $i);
}

function row(array $item)
{
    return '<li>' . $item['id'] . ': ' . $item['name'] . '</li>';
}

function render(array $items)
{
    $out = '';
    foreach ($items as $item) {
        $out .= row($item);
    }
    return $out;
}

$items = array();
for ($i = 0; $i < 10; $i++) {
    $items[] = item($i);
}
$html = render($items);
