<?php
namespace App\Support;

require_once __DIR__ . '/Env.php';

/**
 * The shop's class loader: PSR-4 prefixes map a namespace onto a folder,
 * PSR-0 prefixes a namespace onto a folder holding the full namespace path
 * (with "_" in class names as folder separators, as older libraries use).
 */
class ClassLoader
{
    private $psr4 = array();
    private $psr0 = array();

    public function addPsr4($prefix, $dir)
    {
        $this->psr4[$prefix] = rtrim($dir, '/');
    }

    public function addPsr0($prefix, $dir)
    {
        $this->psr0[$prefix] = rtrim($dir, '/');
    }

    public function register()
    {
        spl_autoload_register(array($this, 'loadClass'), true, true);
    }

    public function loadClass($class)
    {
        $class = ltrim($class, '\\');
        // A library copied into another project may declare its classes under
        // that project's prefix (Prefix\Symfony\Component\...), while the
        // code using it names them without the prefix and its own files name
        // them with it. So a name is also looked up by its trailing parts, and
        // the class a file declares is made known under every name it was
        // asked for: type declarations do not ask the loader, so the names
        // must exist before they are checked.
        $parts = explode('\\', $class);
        for ($skip = 0; $skip < count($parts); ++$skip) {
            $name = implode('\\', array_slice($parts, $skip));
            $file = $this->findFile($name);
            if ($file !== null) {
                require_once $file;
                $this->aliasDeclared($file, array($class, $name));
                return true;
            }
        }
        return false;
    }

    private function aliasDeclared($file, array $names)
    {
        $missing = array();
        foreach ($names as $name) {
            if (!self::declared($name)) {
                $missing[] = $name;
            }
        }
        if (!$missing || !preg_match('/^namespace\s+([^;\s]+)\s*;/m', file_get_contents($file), $m)) {
            return;
        }
        $pos = strrpos($names[0], '\\');
        $declared = $m[1] . '\\' . ($pos === false ? $names[0] : substr($names[0], $pos + 1));
        if (!self::declared($declared)) {
            return;
        }
        foreach (array_unique($missing) as $name) {
            class_alias($declared, $name);
        }
    }

    private static function declared($name)
    {
        return class_exists($name, false) || interface_exists($name, false);
    }

    public function findFile($class)
    {
        $class = ltrim($class, '\\');
        foreach ($this->psr4 as $prefix => $dir) {
            if (strpos($class, $prefix) === 0) {
                $relative = substr($class, strlen($prefix));
                $file = $dir . '/' . str_replace('\\', '/', $relative) . '.php';
                if (is_file($file)) {
                    return $file;
                }
            }
        }
        foreach ($this->psr0 as $prefix => $dir) {
            if (strpos($class, $prefix) === 0) {
                $pos = strrpos($class, '\\');
                $namespace = $pos === false ? '' : substr($class, 0, $pos + 1);
                $name = $pos === false ? $class : substr($class, $pos + 1);
                $file = $dir . '/' . str_replace('\\', '/', $namespace) . str_replace('_', '/', $name) . '.php';
                if (is_file($file)) {
                    return $file;
                }
            }
        }
        return null;
    }
}
