<?php
header('Content-Type: application/json; charset=utf-8');
$data = array(
    'id' => 17,
    'name' => "caf\xc3\xa9 \"quoted\"",
    'path' => '/a/b',
    'ratio' => 0.25,
    'flags' => array(true, false, null),
    'nested' => array('list' => range(1, 5), 'empty' => new stdClass()),
);
echo json_encode($data, JSON_PRETTY_PRINT | JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE), "\n";
