</main>
<footer>Orvo Shop</footer>
</body>
</html>
