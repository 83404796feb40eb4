<?php
namespace App\Search;

use App\Support\Env;

/** The search cluster's HTTP front, spoken to over a plain socket. */
class ClusterClient
{
    private $address;

    public function __construct()
    {
        // No cluster is configured for the shop by default: the address
        // below refuses, and search falls back to the database.
        $this->address = Env::get('SHOP_SEARCH_ADDRESS', '127.0.0.1:1');
    }

    public function request($path)
    {
        list($host, $port) = explode(':', $this->address);
        $socket = @fsockopen($host, (int) $port, $errno, $errstr, 0.5);
        if ($socket === false) {
            throw new SearchUnavailable('search cluster did not answer');
        }
        fwrite($socket, "GET $path HTTP/1.0\r\nHost: $host\r\n\r\n");
        $reply = stream_get_contents($socket);
        fclose($socket);
        $parts = explode("\r\n\r\n", (string) $reply, 2);
        return json_decode(isset($parts[1]) ? $parts[1] : '', true);
    }
}
