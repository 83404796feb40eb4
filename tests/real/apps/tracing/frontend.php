<?php
function handle()
{
    return 'handled ' . $_SERVER['REQUEST_METHOD'];
}

echo handle();
