<?php
function finish()
{
    echo "bye\n";
    exit(0);
}

function process()
{
    finish();
    echo "not reached\n";
}

process();
