// The SQL tracers. Connection details are learned once, when a connect call
// returns, and kept per connection in dbMetadata; queries, prepares and
// commits find their connection URL through the connection's key. A call
// counts as failed exactly when it returns the boolean false: only then is
// the driver asked for its error text and the return event sent here.
//
// Engine values are read through BackendEngineAccess.h only. Nothing here
// owns a C++ object: the drivers' error functions are engine calls, and an
// engine call may leave this code by a long jump.
#include "backend/SqlTracers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "backend/BackendEngineAccess.h"
#include "backend/ConnectionStrings.h"
#include "backend/TracerRegistry.h"
#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueueWrapper.h"
#include "support/Log.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

const char kMysqlModule[] = "SqlTracer:MySQL";
const char kOracleModule[] = "SqlTracer:Oracle";
const char kPdoModule[] = "SqlTracer:PDO";
const char kSelectModule[] = "SqlTracer";
const char kFinishModule[] = "SQLTracer";
const char kParsedFormat[] = "DB values parsed -> host : %s ,name : %s,port: %s";

bool is(const char *name, const char *expected) { return strcmp(name, expected) == 0; }

bool isMethod(const char *name) { return strstr(name, "::") != nullptr; }

// What printf gives for a missing text on this platform, spelled out.
const char *shown(const char *text) { return text ? text : "(null)"; }

// Argument `index` (0-based) of a call with `argc` arguments; none when the
// call has fewer.
zval *argument(zend_execute_data *frame, int argc, int index) {
  return index < argc ? getExecuteArgument(frame, index) : nullptr;
}

const char *stringOf(const zval *value) {
  return orvoValueIsString(value) ? orvoValueString(value) : nullptr;
}

// A driver's error text and the value it came from, which is given back
// once the event that carries the text has been enqueued. Plain data: it
// must not need a destructor (see the top of the file).
struct ErrorText {
  zval *owned;       // a call's result, released with orvoReleaseValue
  const char *text;  // points into `owned` or into an object's property
};

void releaseErrorText(ErrorText *error) {
  if (error->owned) orvoReleaseValue(&error->owned);
  error->text = nullptr;
}

// The error text of a global driver function ("mysqli_error",
// "oci_error", ...) called with `param`: its result when that is a string.
// With `messageOfArray`, also the element "message" of a non-empty array.
ErrorText driverError(const char *function, zval *param, bool messageOfArray) {
  ErrorText error = {nullptr, nullptr};
  if (!param) return error;
  zval *result = nullptr;
  if (!callUserFunctionWithParam(param, &result, function)) return error;
  error.owned = result;
  if (orvoValueIsString(result)) {
    error.text = orvoValueString(result);
  } else if (messageOfArray && orvoValueArrayCount(result) > 0) {
    error.text = stringOf(orvoValueArrayKey(result, "message"));
  }
  return error;
}

// The driver's message of a PDO object or statement: element 2 of what
// errorInfo() returns, when that is an array of exactly three elements.
ErrorText PDOErrorInfo(zval *object) {
  ErrorText error = {nullptr, nullptr};
  zval *result = nullptr;
  if (!callUserFunctionWithCaller(object, &result, "errorInfo")) return error;
  error.owned = result;
  if (orvoValueArrayCount(result) == 3) error.text = stringOf(orvoValueArrayIndex(result, 2));
  return error;
}

// The "error" property of a mysqli object or statement, when a string.
ErrorText errorProperty(zval *object) {
  ErrorText error = {nullptr, stringOf(readErrorProperty(object))};
  return error;
}

// The return event of a failed call: no exception class, the driver's text
// as the message, no function, file or line. The request is marked as
// having had a backend error by the -1 returned.
//
// A driver in exception mode leaves its exception pending as well: then no
// error function could be called, and the exception is what says why the
// call failed, so the event carries its details instead of an empty text.
int64_t sendError(uint64_t sequence, const char *name, ErrorText *error) {
  if (orvoExceptionPending()) {
    sendException(nullptr, sequence, name);
  } else {
    orvoPhpAgentQueueMessageWithExceptionForDataConn(DATA_OP_RETURN, name, sequence, "",
                                                     error->text ? error->text : "", nullptr,
                                                     nullptr, 0, nullptr);
  }
  releaseErrorText(error);
  return -1;
}

// The connection URL of a record, built at first use and cached in it.
const char *urlOf(DBInfo *record) {
  if (!record->url) record->url = constructJdbcUrl(record);
  return record->url;
}

// The call event of a query, prepare or commit on a known connection.
// 0 (the hook reports the call plainly) when no URL can be built.
int64_t sendSqlCall(uint64_t sequence, const char *name, DBInfo *record, const char *sql) {
  const char *url = urlOf(record);
  if (!url) return 0;
  _OrvoPhpParams params = constructParams(url, sql, 0);
  orvoPhpAgentQueueMessageWithParamsForDataConn(DATA_OP_CALL, name, &params, sequence);
  return 1;
}

// Gives a record a (new) database name; its cached URL goes with the old
// one. Returns whether the name changed.
bool takeName(DBInfo *record, const char *dbName) {
  if (record->name && strcmp(record->name, dbName) == 0) return false;
  char *copy = strdup(dbName);
  if (!copy) return false;
  free(record->name);
  record->name = copy;
  free(record->url);
  record->url = nullptr;
  return true;
}

// 1 when `dbName` is now the name of the connection's record, else 0.
int64_t selectDB(const char *name, zend_execute_data *frame) {
  const int argc = getExecuteArgCount(frame);
  if (argc == 0) return 0;
  zval *connection = nullptr;
  zval *dbName = nullptr;
  bool lastConnect = false;
  if (is(name, "mysqli_select_db")) {
    if (argc < 2) return 0;
    connection = getExecuteArgument(frame, 0);
    dbName = getExecuteArgument(frame, 1);
  } else if (is(name, "mysqli::select_db")) {
    connection = getCallObject(frame);
    dbName = getExecuteArgument(frame, 0);
  } else {  // mysql_select_db: the link is optional
    dbName = getExecuteArgument(frame, 0);
    connection = argument(frame, argc, 1);
    lastConnect = connection == nullptr;
  }
  const char *text = stringOf(dbName);
  if (!text) return 0;
  const uint64_t key = lastConnect ? connKey : getKeyFromConnection(connection, 0);
  DBInfo *record = findDBInfo(key);
  if (!record) return 0;
  if (takeName(record, text)) logDebug(kSelectModule, "database name parsed -> name : %s", text);
  return 1;
}

// ---------------------------------------------------------------------------
// Connects.

// The connection a connect call made or used, and the record to fill for
// it: none when there is no connection value, the key is 0 or the key has
// a record already (an earlier connect's record stays). `*result` is the
// handler's result in those cases.
uint64_t connectionKey(zval *connection, int64_t *result) {
  if (!connection) {
    *result = 0;
    return 0;
  }
  const uint64_t key = getKeyFromConnection(connection, 1);
  *result = 1;
  if (key == 0 || findDBInfo(key)) return 0;
  return key;
}

DBInfo *newRecord() { return static_cast<DBInfo *>(calloc(1, sizeof(DBInfo))); }

// A copy of the host an application gave, or the agent's host name for a
// local one.
char *hostFrom(const char *host, size_t length) {
  char *copy = strndup(host, length);
  if (copy && isLocalHostName(copy)) {
    free(copy);
    return g.hostname;
  }
  return copy;
}

// The host argument of a mysql or mysqli connect. A persistent mysqli
// connection is asked for with "p:" before the host. mysql_connect takes
// "host:port" and "host:/path/to/socket" in the same argument.
void takeMysqlHost(DBInfo *record, const char *host, bool splitPort) {
  if ((host[0] == 'p' || host[0] == 'P') && host[1] == ':' && host[2] != '\0') host += 2;
  // An empty host is the driver's default host, which the record has.
  if (*host == '\0') return;
  size_t hostLength = strlen(host);
  const char *port = nullptr;
  if (splitPort) {
    const char *colon = strrchr(host, ':');
    if (colon) {
      const char *after = colon + 1;
      bool digits = *after != '\0';
      for (const char *p = after; *p && digits; ++p) digits = *p >= '0' && *p <= '9';
      if (digits) {
        port = after;
        hostLength = static_cast<size_t>(colon - host);
      } else if (*after == '/') {
        hostLength = static_cast<size_t>(colon - host);
      }
    }
  }
  if (port) {
    char *copy = strdup(port);
    if (copy) record->port = copy;
  }
  if (hostLength == 0) return;
  char *copy = hostFrom(host, hostLength);
  if (copy) record->host = copy;
}

// A port of 0 asks the driver for its default port, which the record
// already has. The engine's argument parsing turns a null port into 0 in
// the argument itself, so the finish handler sees 0 for that too.
void takeMysqlPort(DBInfo *record, zval *port) {
  char *copy = nullptr;
  long number;
  if (const char *text = stringOf(port)) {
    copy = strdup(text);
  } else if (orvoValueLong(port, &number) && number != 0) {
    char buffer[24];
    snprintf(buffer, sizeof(buffer), "%ld", number);
    copy = strdup(buffer);
  }
  if (copy) record->port = copy;
}

// Stores a filled record and says so.
int64_t storeRecord(const char *module, uint64_t key, DBInfo *record) {
  logDebug(module, kParsedFormat, shown(record->host), shown(record->name), shown(record->port));
  storeDBInfo(key, record);
  return 1;
}

// Argument positions (0-based, -1 for none) of a mysql or mysqli connect.
struct MysqlConnect {
  int host, dbName, port;
};

}  // namespace

extern "C" {

int64_t sql_connect_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                 zend_execute_data *frame) {
  (void)sequence;
  zval *connection;
  MysqlConnect at = {0, 3, 4};
  const bool mysql = is(name, "mysql_connect") || is(name, "mysql_pconnect");
  if (is(name, "mysqli::real_connect")) {
    connection = getCallObject(frame);
  } else if (is(name, "mysqli_real_connect")) {
    connection = getExecuteArgument(frame, 0);
    at = {1, 4, 5};
  } else {  // mysqli_connect, mysqli::mysqli, mysql_connect, mysql_pconnect
    connection = getReturnValue(frame, returnValueUsed);
    if (mysql) at.port = -1;  // its fifth argument is a set of flags
  }
  int64_t result;
  const uint64_t key = connectionKey(connection, &result);
  if (key == 0) return result;
  const int argc = getExecuteArgCount(frame);
  if (argc == 0) return 0;

  DBInfo *record = newRecord();
  if (!record) return 1;
  initMysqlDBInfo(record);
  if (const char *host = stringOf(argument(frame, argc, at.host)))
    takeMysqlHost(record, host, mysql);
  const char *dbName = stringOf(argument(frame, argc, at.dbName));
  if (dbName && *dbName) record->name = strdup(dbName);
  if (at.port >= 0) {
    zval *port = argument(frame, argc, at.port);
    if (port) takeMysqlPort(record, port);
  }
  return storeRecord(kMysqlModule, key, record);
}

int64_t oci_connect_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                 zend_execute_data *frame) {
  (void)sequence;
  (void)name;
  int64_t result;
  const uint64_t key = connectionKey(getReturnValue(frame, returnValueUsed), &result);
  if (key == 0) return result;
  const int argc = getExecuteArgCount(frame);
  if (argc == 0) return 0;

  DBInfo *record = newRecord();
  if (!record) return 1;
  initOciDBInfo(record);
  const char *connectionString = stringOf(argument(frame, argc, 2));
  if (connectionString && *connectionString) {
    OCIParseDBInfo(connectionString, record);
    replaceLocalHost(record);
  }
  return storeRecord(kOracleModule, key, record);
}

int64_t PDO_connect_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                 zend_execute_data *frame) {
  (void)sequence;
  (void)name;
  int64_t result;
  const uint64_t key = connectionKey(getReturnValue(frame, returnValueUsed), &result);
  if (key == 0) return result;
  const int argc = getExecuteArgCount(frame);
  if (argc == 0) return 0;
  const char *dsn = stringOf(getExecuteArgument(frame, 0));
  if (!dsn) return 0;

  DBInfo *record = newRecord();
  if (!record) return 1;
  if (!initPdoDBInfo(dsn, record)) {  // a driver without URLs: nothing to learn
    free(record);
    return 0;
  }
  return storeRecord(kPdoModule, key, record);
}

int64_t sql_mysqli_selectdb_start_trace(uint64_t sequence, const char *name,
                                        zend_execute_data *frame) {
  // Taken before the call, whether or not the selection then succeeds.
  const int64_t result = selectDB(name, frame);
  if (result == 1) orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, name, sequence);
  return result;
}

int64_t sql_mysql_selectdb_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                        zend_execute_data *frame) {
  (void)sequence;
  // An unused result is never the boolean true: the name is then not taken.
  if (!orvoValueIsTrue(getReturnValue(frame, returnValueUsed))) return 0;
  return selectDB(name, frame);
}

// ---------------------------------------------------------------------------
// Queries, prepares, executes, commits and rollbacks: the call events.

int64_t sql_query_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  const int argc = getExecuteArgCount(frame);
  zval *connection = nullptr;
  zval *sql = nullptr;
  if (is(name, "mysqli_query") || is(name, "mysqli_real_query")) {
    connection = argument(frame, argc, 0);
    sql = argument(frame, argc, 1);
  } else {
    // A method with an extra argument (a result or fetch mode) takes that
    // argument as its connection, finds no record and is reported plainly.
    if (argc == 1)
      connection = getCallObject(frame);
    else if (argc == 2)
      connection = getExecuteArgument(frame, 1);
    sql = argument(frame, argc, 0);
  }
  if (!connection) return 0;
  DBInfo *record = findDBInfo(getKeyFromConnection(connection, 0));
  if (!record) return 0;
  const char *text = stringOf(sql);
  if (!text) return 0;
  return sendSqlCall(sequence, name, record, text);
}

int64_t sql_dbquery_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  const int argc = getExecuteArgCount(frame);
  if (argc < 2) return 0;
  const char *dbName = stringOf(getExecuteArgument(frame, 0));
  if (!dbName) return 0;
  const uint64_t key = argc == 3 ? getKeyFromConnection(getExecuteArgument(frame, 2), 0) : connKey;
  DBInfo *record = findDBInfo(key);
  if (!record) return 0;
  takeName(record, dbName);
  logDebug(kSelectModule, "database name parsed -> name : %s", dbName);
  const char *text = stringOf(getExecuteArgument(frame, 1));
  if (!text) return 0;
  return sendSqlCall(sequence, name, record, text);
}

int64_t sql_preparestmt_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  const int argc = getExecuteArgCount(frame);
  zval *connection = nullptr;
  zval *sql = nullptr;
  if (argc == 1) {
    connection = getCallObject(frame);
    sql = getExecuteArgument(frame, 0);
  } else if (argc == 2) {
    connection = getExecuteArgument(frame, 0);
    sql = getExecuteArgument(frame, 1);
  }
  if (!connection) return 0;
  const uint64_t key = getKeyFromConnection(connection, 0);
  if (key == 0) return 0;
  DBInfo *record = findDBInfo(key);
  if (!record) return 0;
  const char *text = stringOf(sql);
  if (!text) return 0;
  return sendSqlCall(sequence, name, record, text);
}

int64_t sql_executestmt_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  zval *statement =
      isMethod(name) ? getCallObject(frame) : argument(frame, getExecuteArgCount(frame), 0);
  if (!statement) return 0;
  // The collector ties the execute to its prepare by the statement's id.
  _OrvoPhpParams params = constructParams(nullptr, nullptr, getObjectId(statement));
  orvoPhpAgentQueueMessageWithParamsForDataConn(DATA_OP_CALL, name, &params, sequence);
  return 1;
}

int64_t sql_commit_rollback_start_trace(uint64_t sequence, const char *name,
                                        zend_execute_data *frame) {
  zval *connection =
      isMethod(name) ? getCallObject(frame) : argument(frame, getExecuteArgCount(frame), 0);
  if (!connection) return 0;
  DBInfo *record = findDBInfo(getKeyFromConnection(connection, 0));
  if (!record) return 0;
  return sendSqlCall(sequence, name, record, nullptr);
}

// ---------------------------------------------------------------------------
// The return events of failed calls. Whatever is not the boolean false is
// success, and the hook reports it: also a result the caller does not use,
// since the value seen then is the called object or nothing.

int64_t sql_query_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                               zend_execute_data *frame) {
  if (!orvoValueIsFalse(getReturnValue(frame, returnValueUsed))) return 1;
  const int argc = getExecuteArgCount(frame);
  ErrorText error = {nullptr, nullptr};
  if (is(name, "mysqli_query") || is(name, "mysqli_real_query"))
    error = driverError("mysqli_error", argument(frame, argc, 0), false);
  else if (is(name, "mysql_db_query"))
    error = driverError("mysql_error", argc == 3 ? getExecuteArgument(frame, 2) : nullptr, false);
  else  // mysql_query, mysql_unbuffered_query: the link, when given
    error = driverError("mysql_error", argc == 2 ? getExecuteArgument(frame, 1) : nullptr, false);
  return sendError(sequence, name, &error);
}

int64_t sql_stmt_query_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                    zend_execute_data *frame) {
  if (!orvoValueIsFalse(getReturnValue(frame, returnValueUsed))) return 1;
  zval *object = getCallObject(frame);
  ErrorText error = {nullptr, nullptr};
  if (strncmp(name, "PDO", 3) == 0) {  // PDO::query, PDO::exec, PDOStatement::execute
    error = PDOErrorInfo(object);
  } else {  // mysqli::query, mysqli::real_query, mysqli_stmt::execute
    error = errorProperty(object);
    if (error.text)
      logDebug(kFinishModule, "Func name : %s error is : %s : sql_stmt_query_finish_trace", name,
               error.text);
  }
  return sendError(sequence, name, &error);
}

int64_t sql_preparestmt_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                     zend_execute_data *frame) {
  zval *value = getReturnValue(frame, returnValueUsed);
  if (!orvoValueIsFalse(value)) {
    // The new statement's id, which its executes will carry; the return is
    // reported here, and it is no error. A statement nobody keeps has no
    // id: the value seen then is the connection object, not a statement.
    const uint64_t statementId = returnValueUsed && value ? getObjectId(value) : 0;
    _OrvoPhpParams params = constructParams(nullptr, nullptr, statementId);
    orvoPhpAgentQueueMessageWithParamsForDataConn(DATA_OP_RETURN, name, &params, sequence);
    return 2;
  }
  ErrorText error = {nullptr, nullptr};
  if (is(name, "mysqli::prepare")) {
    error = errorProperty(getCallObject(frame));
  } else if (is(name, "PDO::prepare")) {
    error = PDOErrorInfo(getCallObject(frame));
  } else {  // mysqli_prepare, oci_parse
    const int argc = getExecuteArgCount(frame);
    if (argc >= 2)
      error = driverError(is(name, "oci_parse") ? "oci_error" : "mysqli_error",
                          getExecuteArgument(frame, 0), false);
  }
  return sendError(sequence, name, &error);
}

int64_t sql_executestmt_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                     zend_execute_data *frame) {
  if (!orvoValueIsFalse(getReturnValue(frame, returnValueUsed))) return 1;
  // mysqli_stmt_execute, oci_execute: the statement is the first argument.
  ErrorText error = driverError(is(name, "oci_execute") ? "oci_error" : "mysqli_stmt_error",
                                argument(frame, getExecuteArgCount(frame), 0), true);
  return sendError(sequence, name, &error);
}

int64_t sql_commit_rollback_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                         zend_execute_data *frame) {
  if (!orvoValueIsFalse(getReturnValue(frame, returnValueUsed))) return 1;
  ErrorText error = {nullptr, nullptr};
  if (is(name, "mysqli::commit") || is(name, "mysqli::rollback")) {
    error = errorProperty(getCallObject(frame));
    if (error.text)
      logDebug(kFinishModule, "Func name : %s error is : %s : sql_commit_rollback_finish_trace",
               name, error.text);
  } else if (strncmp(name, "PDO::", 5) == 0) {  // commit, and rollBack as PHP spells it
    error = PDOErrorInfo(getCallObject(frame));
  } else {
    const bool oracle = is(name, "oci_commit") || is(name, "oci_rollback");
    error = driverError(oracle ? "oci_error" : "mysqli_error",
                        argument(frame, getExecuteArgCount(frame), 0), false);
  }
  return sendError(sequence, name, &error);
}

}  // extern "C"
