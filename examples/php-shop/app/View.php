<?php
namespace App;

/** Renders the templates under resources/views into a string. */
class View
{
    public static function render($template, array $data = array())
    {
        ob_start();
        self::header(isset($data['title']) ? $data['title'] : 'Orvo Shop');
        self::partial($template, $data);
        self::footer();
        return ob_get_clean();
    }

    public static function header($title)
    {
        self::partial('layout/header', array('title' => $title));
    }

    public static function footer()
    {
        self::partial('layout/footer');
    }

    public static function partial($template, array $data = array())
    {
        extract($data);
        include dirname(__DIR__) . '/resources/views/' . $template . '.php';
    }
}
