<?php
namespace App\Models;

use App\Http\Request;
use App\Support\Money;

class Cart
{
    private $ids;
    private $lines;

    public function __construct(array $ids)
    {
        $this->ids = $ids;
    }

    public static function fromRequest(Request $request)
    {
        $ids = array();
        foreach (explode(',', (string) $request->input('cart', '')) as $id) {
            if ((int) $id > 0) {
                $ids[] = (int) $id;
            }
        }
        return new self($ids);
    }

    public function lines()
    {
        if ($this->lines === null) {
            $this->lines = Product::prices($this->ids);
        }
        return $this->lines;
    }

    public function ids()
    {
        return $this->ids;
    }

    public function total()
    {
        $total = 0.0;
        foreach ($this->lines() as $line) {
            $total = Money::add($total, $line['price']);
        }
        return $total;
    }
}
