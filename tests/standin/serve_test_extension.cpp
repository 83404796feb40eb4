// A small extension for the serve-mode tests: script functions that show
// what the request's script sees of the real HTTP request ($_SERVER,
// $_COOKIE), which process serves it, and one that marks the moment a
// script is running by writing the process id to a file.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "php_engine.h"

namespace {

// The value of key in the request's auto-global array, or "(unset)".
void lookup(const char *global, int track, INTERNAL_FUNCTION_PARAMETERS) {
  (void)return_value_ptr;
  (void)this_ptr;
  (void)return_value_used;
  char *key;
  int key_len;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &key, &key_len) == FAILURE) return;
  zend_is_auto_global(global, static_cast<zend_uint>(strlen(global)));
  zval *array = PG(http_globals)[track];
  zval **found;
  if (array && Z_TYPE_P(array) == IS_ARRAY &&
      zend_hash_find(Z_ARRVAL_P(array), key, static_cast<zend_uint>(key_len) + 1, reinterpret_cast<void **>(&found)) ==
          SUCCESS &&
      Z_TYPE_PP(found) == IS_STRING) {
    RETURN_STRINGL(Z_STRVAL_PP(found), Z_STRLEN_PP(found), 1);
  }
  RETURN_STRING("(unset)", 1);
}

}  // namespace

extern "C" {

PHP_FUNCTION(standin_serve_server) { lookup("_SERVER", TRACK_VARS_SERVER, INTERNAL_FUNCTION_PARAM_PASSTHRU); }

PHP_FUNCTION(standin_serve_cookie) { lookup("_COOKIE", TRACK_VARS_COOKIE, INTERNAL_FUNCTION_PARAM_PASSTHRU); }

// "pid ppid" of the serving process.
PHP_FUNCTION(standin_serve_pid) {
  (void)ht;
  (void)return_value_ptr;
  (void)this_ptr;
  (void)return_value_used;
  char *text;
  spprintf(&text, 0, "%d %d", static_cast<int>(getpid()), static_cast<int>(getppid()));
  RETURN_STRING(text, 0);
}

// Writes the process id to the file named by the argument.
PHP_FUNCTION(standin_serve_mark) {
  (void)return_value_ptr;
  (void)this_ptr;
  (void)return_value_used;
  char *path;
  int path_len;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &path, &path_len) == FAILURE) return;
  char tmp[4096];
  ap_php_snprintf(tmp, sizeof(tmp), "%.*s.tmp", path_len, path);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    char pid[32];
    int len = ap_php_snprintf(pid, sizeof(pid), "%d", static_cast<int>(getpid()));
    ssize_t n = write(fd, pid, static_cast<size_t>(len));
    (void)n;
    close(fd);
    char final[4096];
    ap_php_snprintf(final, sizeof(final), "%.*s", path_len, path);
    rename(tmp, final);  // the file appears whole
  }
  RETURN_TRUE;
}

}  // extern "C"

static const zend_function_entry standin_serve_functions[] = {
    PHP_FE(standin_serve_server, NULL)
    PHP_FE(standin_serve_cookie, NULL)
    PHP_FE(standin_serve_pid, NULL)
    PHP_FE(standin_serve_mark, NULL)
    PHP_FE_END
};

zend_module_entry standin_serve_test_module_entry = {
    STANDARD_MODULE_HEADER,
    "standin_serve_test",
    standin_serve_functions,
    NULL, NULL, NULL, NULL, NULL,
    "1.0",
    NO_MODULE_GLOBALS,
    NULL,
    0, 0, NULL, 0, ZEND_MODULE_BUILD_ID};

ZEND_GET_MODULE(standin_serve_test)
