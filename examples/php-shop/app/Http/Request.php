<?php
namespace App\Http;

class Request
{
    private $method;
    private $path;
    private $query;
    private $input;

    public function __construct($method, $path, array $query, array $input)
    {
        $this->method = $method;
        $this->path = $path;
        $this->query = $query;
        $this->input = $input;
    }

    public static function capture()
    {
        $uri = isset($_SERVER['REQUEST_URI']) ? $_SERVER['REQUEST_URI'] : '/';
        $path = parse_url($uri, PHP_URL_PATH);
        $method = isset($_SERVER['REQUEST_METHOD']) ? $_SERVER['REQUEST_METHOD'] : 'GET';
        return new self($method, $path === null || $path === false ? '/' : $path, $_GET, $_POST);
    }

    public function method()
    {
        return $this->method;
    }

    public function path()
    {
        return $this->path;
    }

    public function query($name, $default = null)
    {
        return isset($this->query[$name]) ? $this->query[$name] : $default;
    }

    public function input($name, $default = null)
    {
        return isset($this->input[$name]) ? $this->input[$name] : $default;
    }
}
