-- The shop's database: created and seeded from scratch.
CREATE DATABASE IF NOT EXISTS shop CHARACTER SET utf8;
USE shop;

CREATE TABLE categories (
  id INT PRIMARY KEY,
  slug VARCHAR(40) NOT NULL,
  title VARCHAR(80) NOT NULL,
  position INT NOT NULL
) ENGINE=InnoDB;

CREATE TABLE products (
  id INT PRIMARY KEY,
  category_id INT NOT NULL,
  name VARCHAR(120) NOT NULL,
  description TEXT NOT NULL,
  price DECIMAL(10, 2) NOT NULL,
  featured TINYINT NOT NULL DEFAULT 0,
  active TINYINT NOT NULL DEFAULT 1,
  updated_at DATETIME NOT NULL
) ENGINE=InnoDB;

CREATE TABLE stock (
  product_id INT PRIMARY KEY,
  quantity INT NOT NULL
) ENGINE=InnoDB;

CREATE TABLE reviews (
  id INT AUTO_INCREMENT PRIMARY KEY,
  product_id INT NOT NULL,
  author VARCHAR(80) NOT NULL,
  rating TINYINT NOT NULL,
  body TEXT NOT NULL,
  created_at DATETIME NOT NULL,
  KEY (product_id)
) ENGINE=InnoDB;

CREATE TABLE orders (
  id INT AUTO_INCREMENT PRIMARY KEY,
  customer_id INT NOT NULL,
  total DECIMAL(12, 2) NOT NULL,
  status VARCHAR(20) NOT NULL,
  created_at DATETIME NOT NULL,
  KEY (created_at)
) ENGINE=InnoDB;

CREATE TABLE order_items (
  id INT AUTO_INCREMENT PRIMARY KEY,
  order_id INT NOT NULL,
  product_id INT NOT NULL,
  quantity INT NOT NULL,
  price DECIMAL(10, 2) NOT NULL,
  KEY (order_id)
) ENGINE=InnoDB;

INSERT INTO categories VALUES
  (1, 'lighting', 'Lighting', 1), (2, 'textiles', 'Textiles', 2), (3, 'furniture', 'Furniture', 3);

INSERT INTO products VALUES
  (17, 1, 'Walnut desk lamp', 'A warm light for late work.', 49.90, 1, 1, NOW()),
  (23, 2, 'Linen cushion', 'Stonewashed linen, feather filling.', 19.90, 1, 1, NOW()),
  (31, 3, 'Oak side table', 'Solid oak, oiled.', 129.00, 1, 1, NOW()),
  (42, 2, 'Wool throw', 'Merino wool, 130 x 170 cm.', 59.00, 1, 1, NOW()),
  (55, 1, 'Brass floor lamp', 'Adjustable arm, linen shade.', 189.00, 0, 1, NOW()),
  (61, 3, 'Pine shelf', 'Wall shelf, 80 cm.', 39.00, 0, 1, NOW());

INSERT INTO stock VALUES (17, 3), (23, 40), (31, 8), (42, 25), (55, 2), (61, 14);

INSERT INTO reviews (product_id, author, rating, body, created_at) VALUES
  (17, 'Ana', 5, 'Lovely light.', NOW()),
  (17, 'Tom', 4, 'Solid.', NOW()),
  (23, 'Mia', 5, 'Soft and heavy.', NOW()),
  (42, 'Jon', 4, 'Warm, a bit itchy.', NOW());

-- A wholesale order this month: the sales report's largest line.
INSERT INTO orders (id, customer_id, total, status, created_at) VALUES (1, 900, 1475000.00, 'paid', NOW());
INSERT INTO order_items (order_id, product_id, quantity, price) VALUES (1, 42, 25000, 59.00);
