<?php
/** @var App\Reports\SalesReport $this */
/** @var array $data */
$sections['monthly'] = array(
    'title' => 'Sales by month',
    'lines' => $this->rows($data),
);
