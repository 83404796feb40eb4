// The dump of engine tables into the log, on tables built by hand: every
// key and value kind, nesting, and cycles of arrays of any length.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/LogCapture.h"
#include "engine/Diagnostics.h"
#include "engine/orvo_php_agent_globals.h"

namespace {

// Tables and values that live for one test, without engine memory.
class Tables {
 public:
  // Each table is destroyed before the values are deleted; the tables have no element destructor,
  // so destroying them leaves the zvals to the second loop.
  ~Tables() {
    for (HashTable *t : tables) {
      zend_hash_destroy(t);
      delete t;
    }
    for (zval *z : values) {
      // String values hold buffers from strdup in string(), so they are released with free rather
      // than delete.
      if (Z_TYPE_P(z) == IS_STRING) free(Z_STRVAL_P(z));
      delete z;
    }
  }

  HashTable *table() {
    HashTable *t = new HashTable;
    // The size 8 is only an initial hint; the null destructor means the table never frees the zval
    // pointers it stores, and the final 1 asks for persistent memory instead of request memory.
    zend_hash_init(t, 8, nullptr, nullptr, 1);
    tables.push_back(t);
    return t;
  }

  zval *array(HashTable *t) {
    zval *z = value(IS_ARRAY);
    // The zval points at the given table itself, so one table can sit under several keys or under
    // itself, which the cycle test relies on.
    Z_ARRVAL_P(z) = t;
    return z;
  }
  zval *longValue(long l) {
    zval *z = value(IS_LONG);
    Z_LVAL_P(z) = l;
    return z;
  }
  zval *doubleValue(double d) {
    zval *z = value(IS_DOUBLE);
    Z_DVAL_P(z) = d;
    return z;
  }
  zval *string(const char *s) {
    zval *z = value(IS_STRING);
    Z_STRVAL_P(z) = strdup(s);
    // The length excludes the terminating NUL, while the copied buffer keeps it.
    Z_STRLEN_P(z) = static_cast<int>(strlen(s));
    return z;
  }
  // Any int is accepted and narrowed to zend_uchar, so tests can build values of unknown type,
  // such as 42; the new zval starts zeroed.
  zval *value(int type) {
    zval *z = new zval();
    Z_TYPE_P(z) = static_cast<zend_uchar>(type);
    values.push_back(z);
    return z;
  }

  static void put(HashTable *t, const char *key, zval *z) {
    // The key length counts the trailing NUL, as engine string keys do. The table stores the zval
    // pointer itself, copying sizeof(zval *) bytes from &z, so each slot holds a zval *.
    zend_hash_update(t, key, static_cast<zend_uint>(strlen(key) + 1), &z, sizeof(zval *), nullptr);
  }
  static void put(HashTable *t, zend_ulong index, zval *z) {
    zend_hash_index_update(t, index, &z, sizeof(zval *), nullptr);
  }

 private:
  std::vector<HashTable *> tables;
  std::vector<zval *> values;
};

// The dump's messages in order, the address of a table's first line left
// out.
std::vector<std::string> dumpOf(const orvo_test::LogCapture &log) {
  std::vector<std::string> out;
  for (const std::string &entry : log.entries()) {
    // Only messages carrying the "dump " prefix are kept, and substr(5) removes that prefix.
    if (entry.rfind("dump ", 0) != 0) continue;
    const std::string message = entry.substr(5);
    // For table headers, the span from " addr=" up to " #elements=" is cut, so "name=top addr=...
    // #elements=9" becomes "name=top #elements=9" and the expected lines do not depend on where a
    // table happens to be allocated.
    out.push_back(message.rfind("name=", 0) == 0 ? message.substr(0, message.find(" addr=")) +
                                                       message.substr(message.find(" #elements="))
                                                 : message);
  }
  return out;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  // The disabling test sets the global to true, and globals outlive a test, so each test starts
  // with logging on.
  void SetUp() override { orvo_php_agent_globals.disableLogging = false; }
};

TEST_F(DiagnosticsTest, DumpsEveryKindOfEntryAndNestedArrays) {
  Tables t;
  HashTable *top = t.table();
  HashTable *list = t.table();
  HashTable *empty = t.table();
  // Eight scalar and special kinds plus the nested "list" give top its nine entries.
  Tables::put(top, "n", t.longValue(-3));
  Tables::put(top, "d", t.doubleValue(0.25));
  Tables::put(top, "s", t.string("text"));
  Tables::put(top, "nothing", t.value(IS_NULL));
  Tables::put(top, "flag", t.value(IS_BOOL));
  Tables::put(top, "obj", t.value(IS_OBJECT));
  Tables::put(top, "res", t.value(IS_RESOURCE));
  // 42 lies beyond the known type numbers, so its type prints as "?".
  Tables::put(top, "odd", t.value(42));
  Tables::put(top, "list", t.array(list));
  Tables::put(list, 7, t.array(empty));
  orvo_test::LogCapture log;
  orvoPhpAgentLogHashTable(top, "top", "dump");
  const std::vector<std::string> expected = {
      "name=top #elements=9", " key=\"n\" in top", " value-type=long", " value=-3", " key=\"d\" in top",
      " value-type=double", " value=0.250000", " key=\"s\" in top", " value-type=string", " value=\"text\"",
      " key=\"nothing\" in top", " value-type=null", " key=\"flag\" in top", " value-type=bool",
      " key=\"obj\" in top", " value-type=object", " key=\"res\" in top", " value-type=resource",
      " key=\"odd\" in top", " value-type=?", " key=\"list\" in top", " value-type=array",
      "name=list #elements=1", " index=7 in list", " value-type=array",
      // An array under an integer key has no name of its own.
      "name=? #elements=0", "no entries in ?", "#entries=1 in list", "#entries=9 in top"};
  EXPECT_EQ(expected, dumpOf(log));
}

// a → b → c → a, and b → b: each array is listed where it closes a cycle,
// never entered again, and the dump ends.
TEST_F(DiagnosticsTest, EndsOnEveryCycleOfArrays) {
  Tables t;
  HashTable *a = t.table();
  HashTable *b = t.table();
  HashTable *c = t.table();
  Tables::put(a, "b", t.array(b));
  Tables::put(b, "c", t.array(c));
  // b holds itself, a cycle of length one next to the three-table cycle.
  Tables::put(b, "self", t.array(b));
  Tables::put(c, "a", t.array(a));
  orvo_test::LogCapture log;
  // When a table already being dumped turns up again, as a under c or b under "self", only its key
  // and type are written, and its entries are not listed a second time.
  orvoPhpAgentLogHashTable(a, "a", "dump");
  const std::vector<std::string> expected = {"name=a #elements=1", " key=\"b\" in a",    " value-type=array",
                                             "name=b #elements=2", " key=\"c\" in b",    " value-type=array",
                                             "name=c #elements=1", " key=\"a\" in c",    " value-type=array",
                                             "#entries=1 in c",    " key=\"self\" in b", " value-type=array",
                                             "#entries=2 in b",    "#entries=1 in a"};
  EXPECT_EQ(expected, dumpOf(log));
}

TEST_F(DiagnosticsTest, WritesNothingWithLoggingDisabled) {
  Tables t;
  HashTable *top = t.table();
  Tables::put(top, "n", t.longValue(1));
  orvo_test::LogCapture log;
  // Logging is turned off after the capture starts, so any line the dump still wrote would show up
  // here.
  orvo_php_agent_globals.disableLogging = true;
  orvoPhpAgentLogHashTable(top, "top", "dump");
  EXPECT_TRUE(dumpOf(log).empty());
}

TEST(ValueTypeNames, FollowTheEngineTypeNumbers) {
  const char *names[] = {"null",   "long",   "double",   "bool",     "array",
                         "object", "string", "resource", "constant", "constant-array"};
  // The type numbers 0 to 9 map, in order, to the names in the list; 10 and -1 fall outside that
  // range and give "?".
  for (int type = 0; type < 10; ++type) EXPECT_STREQ(names[type], orvoPhpAgentValueTypeName(type)) << type;
  EXPECT_STREQ("?", orvoPhpAgentValueTypeName(10));
  EXPECT_STREQ("?", orvoPhpAgentValueTypeName(-1));
}

}  // namespace
