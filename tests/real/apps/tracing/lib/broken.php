<?php
function broken(
{
}
