#include "tracing/EngineAccess.h"

#include "engine/orvo_php_agent_globals.h"

namespace {

const char kServerGlobal[] = "_SERVER";

uint64_t serverGlobalHash() {
  const uint64_t h = orvo_php_agent_globals.hashServer;
  return h ? h : zend_hash_func(kServerGlobal, sizeof(kServerGlobal));
}

// A silent read of a property as the exception's own class sees it.
zval *exceptionProperty(zend_class_entry *ce, zval *exception, const char *name, int length) {
  return zend_read_property(ce, exception, name, length, 1);
}

zval *serverArray() {
  zval **server = NULL;
  if (zend_hash_quick_find(&EG(symbol_table), kServerGlobal, sizeof(kServerGlobal),
                           serverGlobalHash(), reinterpret_cast<void **>(&server)) != SUCCESS ||
      !server || !*server)
    return NULL;
  return *server;
}

zend_auto_global *serverAutoGlobal() {
  zend_auto_global *autoGlobal = NULL;
  if (!CG(auto_globals) ||
      zend_hash_find(CG(auto_globals), kServerGlobal, sizeof(kServerGlobal),
                     reinterpret_cast<void **>(&autoGlobal)) != SUCCESS ||
      !autoGlobal || !autoGlobal->auto_global_callback)
    return NULL;
  return autoGlobal;
}

// The request's server variables, as the script has them or would have
// them. The engine makes $_SERVER only for a script that names it; when
// the script has not (yet), the probe has the engine build the array and
// takes it out of the script's variables again, the auto-global armed
// anew: a script that never names $_SERVER does not find it among its
// globals, and one that names it later gets it as it would have.
zval *serverVariables() {
  zval *server = serverArray();
  if (server) return server;
  server = PG(http_globals)[TRACK_VARS_SERVER];
  if (server) return server;
  zend_auto_global *autoGlobal = serverAutoGlobal();
  if (!autoGlobal) return NULL;
  autoGlobal->auto_global_callback(autoGlobal->name, autoGlobal->name_len);
  if (serverArray()) {
    zend_hash_del(&EG(symbol_table), kServerGlobal, sizeof(kServerGlobal));
    autoGlobal->armed = 1;
  }
  return PG(http_globals)[TRACK_VARS_SERVER];
}

}  // namespace

extern "C" {

int orvoPhpAgentReadPendingException(OrvoPhpAgentExceptionInfo *info) {
  info->className = NULL;
  info->message = NULL;
  info->file = NULL;
  info->line = 0;
  zval *exception = EG(exception);
  if (!exception || Z_TYPE_P(exception) != IS_OBJECT) return 0;
  zend_object *object =
      static_cast<zend_object *>(zend_object_store_get_object_by_handle(Z_OBJ_HANDLE_P(exception)));
  if (!object || !object->ce) return 0;
  zend_class_entry *ce = object->ce;
  info->className = ce->name;
  zval *message = exceptionProperty(ce, exception, "message", sizeof("message") - 1);
  if (message && Z_TYPE_P(message) == IS_STRING) info->message = Z_STRVAL_P(message);
  zval *file = exceptionProperty(ce, exception, "file", sizeof("file") - 1);
  if (file && Z_TYPE_P(file) == IS_STRING) info->file = Z_STRVAL_P(file);
  zval *line = exceptionProperty(ce, exception, "line", sizeof("line") - 1);
  if (line && Z_TYPE_P(line) == IS_LONG) info->line = static_cast<int>(Z_LVAL_P(line));
  return 1;
}

void orvoPhpAgentInitializeServer(void) {
  if (zend_hash_quick_exists(&EG(symbol_table), kServerGlobal, sizeof(kServerGlobal),
                             serverGlobalHash()))
    return;
  zend_auto_global *autoGlobal = serverAutoGlobal();
  if (!autoGlobal) return;
  autoGlobal->armed = autoGlobal->auto_global_callback(autoGlobal->name, autoGlobal->name_len);
}

const char *orvoPhpAgentPeekServerProperty(const char *key, uint64_t hash) {
  zval *server = serverVariables();
  if (!server || Z_TYPE_P(server) != IS_ARRAY) return NULL;
  const zend_uint keyLength = static_cast<zend_uint>(strlen(key) + 1);
  zval **value = NULL;
  const int found =
      hash ? zend_hash_quick_find(Z_ARRVAL_P(server), key, keyLength, hash,
                                  reinterpret_cast<void **>(&value))
           : zend_hash_find(Z_ARRVAL_P(server), key, keyLength, reinterpret_cast<void **>(&value));
  if (found != SUCCESS || !value || !*value || Z_TYPE_PP(value) != IS_STRING) return NULL;
  return Z_STRVAL_PP(value);
}

int orvoPhpAgentServerArrayExists(void) {
  return serverArray() != NULL || PG(http_globals)[TRACK_VARS_SERVER] != NULL;
}

uint64_t orvoPhpAgentKeyHash(const char *key) {
  return zend_hash_func(key, static_cast<zend_uint>(strlen(key) + 1));
}

}  // extern "C"
