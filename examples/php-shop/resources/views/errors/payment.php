<h1>Your payment did not go through</h1>
<p><?= e($reason) ?></p>
