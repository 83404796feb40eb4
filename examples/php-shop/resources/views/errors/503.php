<h1>Your orders are not available right now</h1>
<p>Please try again in a minute.</p>
