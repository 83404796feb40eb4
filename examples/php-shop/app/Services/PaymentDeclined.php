<?php
namespace App\Services;

class PaymentDeclined extends \RuntimeException
{
}
