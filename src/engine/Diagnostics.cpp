/*
 * Formats the status text and dumps engine tables to the info log. dumpTable walks one table with
 * a position of its own and logs each key and each long, double or string value. It descends into
 * nested arrays, and the DumpPath frames it chains on its own stack record every table being
 * dumped. A nested array already on that chain is listed by type but not entered.
 * orvoPhpAgentLogSymbols runs orvoPhpAgentInitializeServer before it dumps the symbol table.
 */
#include "engine/Diagnostics.h"

#include <unistd.h>

#include "engine/orvo_php_agent_globals.h"
#include "support/Log.h"
#include "tracing/ExecuteHooks.h"
#include "tracing/FrontendCapture.h"
#include "transport/CollectorConnection.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// The conversions must match the arguments of orvoPhpAgentStatus in order: two ints, an unsigned,
// three pointers, an unsigned, three pointers, the shared-state pointer and the connection flag.
const char kStatusFormat[] =
    "pid=%d\nsid=%d\n\norvoPhpAgentZendExecuteChanged=%u\nzend_execute=%p\norvoPhpAgentExecute=%p\n"
    "orvoPhpAgentOriginalExecute=%p\n\norvoPhpAgentZendExecuteInternalChanged=%u\n"
    "zend_execute_internal=%p\norvoPhpAgentExecuteInternal=%p\norvoPhpAgentOriginalExecuteInternal=%p\n"
    "\nshmaddr=%p\nconnected=%u\n";

// Function addresses as the formatter's %p takes them.
template <typename Fn>
void *address(Fn fn) {
  return reinterpret_cast<void *>(fn);
}

// The command socket is the record owner's: a worker's inherited copy of
// the record does not count, and the owner's command thread may be storing
// a new socket while we look.
bool holdsCommandSocket() {
  // The relaxed atomic load reads the descriptor as one value while the command thread may be
  // storing it; a negative value means there is no socket.
  const ConnData *c = &g.commandConnection;
  if (orvoPhpAgentIsConnDataInherited(c)) return false;
  return __atomic_load_n(&c->fd, __ATOMIC_RELAXED) >= 0;
}

// The tables of the arrays being dumped, from the outermost in: an array
// found among them closes a cycle.
struct DumpPath {
  const DumpPath *outer;
  const HashTable *table;

  // Starts at this frame, which holds the table being dumped, so an array that contains itself is
  // caught as well as longer cycles.
  bool holds(const HashTable *t) const {
    for (const DumpPath *p = this; p != nullptr; p = p->outer)
      if (p->table == t) return true;
    return false;
  }
};

void dumpTable(HashTable *table, const char *tableName, const char *label, const DumpPath *outer) {
  const DumpPath path = {outer, table};
  logInfo(label, "name=%s addr=%p #elements=%u", tableName, static_cast<void *>(table),
          static_cast<unsigned>(zend_hash_num_elements(table)));
  int entries = 0;
  // A position of our own: the table's internal pointer is the script's.
  HashPosition position;
  zend_hash_internal_pointer_reset_ex(table, &position);
  zval **slot = nullptr;
  while (zend_hash_get_current_data_ex(table, reinterpret_cast<void **>(&slot), &position) == SUCCESS) {
    ++entries;
    char *key = nullptr;
    zend_uint keyLength = 0;
    zend_ulong index = 0;
    // The last argument 0 asks for no copy of a string key, so key points into the table and is
    // not freed here.
    const int keyType = zend_hash_get_current_key_ex(table, &key, &keyLength, &index, 0, &position);
    switch (keyType) {
      case HASH_KEY_IS_STRING:
        logInfo(label, " key=\"%s\" in %s", key, tableName);
        break;
      case HASH_KEY_IS_LONG:
        logInfo(label, " index=%lu in %s", static_cast<unsigned long>(index), tableName);
        break;
      case HASH_KEY_NON_EXISTENT:
        break;
      default:
        logInfo(label, " unknown hash table key type %d in %s", keyType, tableName);
        break;
    }
    zval *value = slot != nullptr ? *slot : nullptr;
    if (value != nullptr) {
      logInfo(label, " value-type=%s", orvoPhpAgentValueTypeName(Z_TYPE_P(value)));
      switch (Z_TYPE_P(value)) {
        case IS_LONG:
          logInfo(label, " value=%ld", Z_LVAL_P(value));
          break;
        case IS_DOUBLE:
          logInfo(label, " value=%f", Z_DVAL_P(value));
          break;
        case IS_STRING:
          logInfo(label, " value=\"%s\"", Z_STRVAL_P(value));
          break;
        case IS_ARRAY: {
          HashTable *inner = Z_ARRVAL_P(value);
          // A nested array is dumped under its string key, or under "?" for an integer key; for
          // $a['x'] = [1] the inner dump is named x.
          if (inner != nullptr && !path.holds(inner))
            dumpTable(inner, keyType == HASH_KEY_IS_STRING ? key : "?", label, &path);
          break;
        }
        default:
          break;
      }
    }
    zend_hash_move_forward_ex(table, &position);
  }
  if (entries > 0)
    logInfo(label, "#entries=%d in %s", entries, tableName);
  else
    logInfo(label, "no entries in %s", tableName);
}

}  // namespace

const char *orvoPhpAgentValueTypeName(int type) {
  static const char *const kNames[] = {"null",   "long",   "double",   "bool",     "array",
                                       "object", "string", "resource", "constant", "constant-array"};
  // Type numbers index the table directly, so 0 is "null" and 9 is "constant-array"; anything
  // outside 0..9 gives "?".
  if (type < 0 || type >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "?";
  return kNames[type];
}

extern "C" void orvoPhpAgentStatus(char *buffer, size_t size) {
  // With size 0 there is no room even for the NUL, so nothing is written.
  if (buffer == nullptr || size == 0) return;
  const pid_t pid = getpid();
  ap_php_snprintf(buffer, size, kStatusFormat, static_cast<int>(pid), static_cast<int>(getsid(pid)),
                  static_cast<unsigned>(g.zendExecuteChanged), address(&zend_execute),
                  address(&orvoPhpAgentExecute), address(g.originalExecute),
                  static_cast<unsigned>(g.zendExecuteInternalChanged), address(zend_execute_internal),
                  address(&orvoPhpAgentExecuteInternal), address(g.originalExecuteInternal),
                  static_cast<void *>(g.sharedData), holdsCommandSocket() ? 1u : 0u);
}

extern "C" void orvoPhpAgentLogSymbols(const char *threadLabel) {
  orvoPhpAgentInitializeServer();
  orvoPhpAgentLogHashTable(&EG(symbol_table), "symbol table", threadLabel);
}

extern "C" void orvoPhpAgentLogHashTable(HashTable *table, const char *tableName, const char *threadLabel) {
  if (g.disableLogging || table == nullptr) return;
  // A null table name becomes "?" and a null label "--"; the top call starts with no outer frame.
  dumpTable(table, tableName != nullptr ? tableName : "?", threadLabel != nullptr ? threadLabel : "--",
            nullptr);
}
