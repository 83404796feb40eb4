<?php
// A POST's form fields echoed back.
header('Content-Type: text/plain; charset=utf-8');
echo $_SERVER['REQUEST_METHOD'], ' ', $_SERVER['CONTENT_TYPE'], "\n";
echo 'raw ', strlen(file_get_contents('php://input')), " bytes\n";
$fields = $_POST;
ksort($fields);
foreach ($fields as $name => $value) {
    echo $name, ' = ', is_array($value) ? '[' . implode(', ', $value) . ']' : $value, "\n";
}
