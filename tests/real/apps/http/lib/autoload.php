<?php
// The HTTP client library and the event component it needs are unpacked
// beside the application at run time (libs/), never kept with it: a PSR-0
// loader over both trees.
//
// The event component's copy declares its classes under a vendor prefix
// (Prefix\Symfony\Component\...), while the client library names them
// without it, also in type declarations, which never trigger a loader. So
// a name is looked up by its trailing parts as well, and every class the
// loader brings in is made known under the name its path gives, the name
// asked for and the name declared.
spl_autoload_register(function ($class) {
    $class = ltrim($class, '\\');
    $parts = explode('\\', $class);
    $last = array_pop($parts);
    $name = str_replace('_', '/', $last) . '.php';
    for ($skip = 0; $skip <= count($parts); ++$skip) {
        $path = implode('/', array_merge(array_slice($parts, $skip), array($name)));
        foreach (array('guzzle3/src', 'symfony-event-dispatcher') as $tree) {
            $file = __DIR__ . '/../libs/' . $tree . '/' . $path;
            if (!is_file($file)) {
                continue;
            }
            require_once $file;
            if (!preg_match('/^namespace\s+([^;\s]+)\s*;/m', file_get_contents($file), $m)) {
                return;
            }
            $declared = $m[1] . '\\' . $last;
            if (!class_exists($declared, false) && !interface_exists($declared, false)) {
                return;
            }
            $byPath = str_replace('/', '\\', substr($path, 0, -4));
            foreach (array($byPath, $class) as $alias) {
                if (!class_exists($alias, false) && !interface_exists($alias, false)) {
                    class_alias($declared, $alias);
                }
            }
            return;
        }
    }
});
