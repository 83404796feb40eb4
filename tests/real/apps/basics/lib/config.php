<?php
function config_value()
{
    return 'configured';
}

config_value();
