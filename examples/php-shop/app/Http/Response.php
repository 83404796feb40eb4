<?php
namespace App\Http;

class Response
{
    private $body;
    private $status;
    private $headers;

    public function __construct($body, $status = 200, array $headers = array())
    {
        $this->body = $body;
        $this->status = $status;
        $this->headers = $headers + array('Content-Type' => 'text/html; charset=UTF-8');
    }

    public static function json($data, $status = 200)
    {
        return new self(json_encode($data), $status, array('Content-Type' => 'application/json'));
    }

    public function send()
    {
        http_response_code($this->status);
        foreach ($this->headers as $name => $value) {
            header($name . ': ' . $value);
        }
        echo $this->body;
    }
}
