<?php
class Cart
{
    private $items = 0;

    public function add($count)
    {
        $this->items += $count;
    }

    public static function make()
    {
        return new Cart();
    }

    public function total()
    {
        return $this->items * 12.5;
    }
}
