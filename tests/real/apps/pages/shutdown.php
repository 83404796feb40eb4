<?php
// Output after the main script: shutdown functions (one registering
// another) and destructors of objects still alive at the end.
class Noisy
{
    private $name;

    public function __construct($name)
    {
        $this->name = $name;
    }

    public function __destruct()
    {
        echo "destructed ", $this->name, "\n";
    }
}

function late()
{
    echo "shutdown function\n";
    register_shutdown_function(function () {
        echo "registered during shutdown\n";
    });
}

register_shutdown_function('late');
$kept = new Noisy('global');
function scoped()
{
    $local = new Noisy('local');
    echo "in scoped\n";
}
scoped();
echo "end of script\n";
