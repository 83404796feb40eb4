<?php
function setting($name)
{
    $all = array('title' => 'Pages');
    return $all[$name];
}

setting('title');
