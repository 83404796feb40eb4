<?php
class Shelf
{
    private $books = array();

    public function put($book)
    {
        $this->books[] = $book;
    }

    public static function blank()
    {
        return new Shelf();
    }

    public function count()
    {
        return count($this->books);
    }
}
