/*
 * Builds and tears down the persistent tables that the backend tracers share, and fills the tracer
 * table from two fixed row lists. Create makes the tracer table when either support is on, and one
 * metadata table for each support that is on. The register functions then write rows through
 * orvoPhpAgentRegisterTracer, which refuses while the tracer table is absent, so creation must
 * come first. The metadata tables hold records copied by value under an object key and reached
 * through the two templates storeRecord and findRecord; each table runs the destructor it was
 * given when an entry is replaced, cleaned or destroyed.
 */
#include "backend/TracerRegistry.h"

#include <stdlib.h>
#include <string.h>

#include "backend/HttpTracers.h"
#include "backend/SqlTracers.h"
#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueueWrapper.h"
#include "support/Log.h"

HashTable *dbMetadata = nullptr;
HashTable *httpMetadata = nullptr;
uint64_t connKey = 0;

namespace {

// A reference bound once to the module's global record, so every function below reads and writes
// the same support flags and tracer table.
OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

const char kSqlModule[] = "SQLModule";
const char kHttpModule[] = "HttpBackend Module";

// Sizes that the tables start with; they grow as the engine's tables do.
const zend_uint kTracerTableSize = 64;
const zend_uint kMetadataTableSize = 16;

// One registration: the call name and its two handlers. A null finish is stored as null, just as
// given.
struct TracerRow {
  const char *name;
  OrvoPhpAgentTracerStartFn start;
  OrvoPhpAgentTracerFinishFn finish;
};

// The names are the call names as the execute hooks form them.
const TracerRow kSqlRows[] = {
    {"mysql_query", sql_query_start_trace, sql_query_finish_trace},
    {"mysql_unbuffered_query", sql_query_start_trace, sql_query_finish_trace},
    {"mysqli_query", sql_query_start_trace, sql_query_finish_trace},
    {"mysqli_real_query", sql_query_start_trace, sql_query_finish_trace},
    {"mysql_db_query", sql_dbquery_start_trace, sql_query_finish_trace},
    {"mysqli::query", sql_query_start_trace, sql_stmt_query_finish_trace},
    {"mysqli::real_query", sql_query_start_trace, sql_stmt_query_finish_trace},
    {"PDO::query", sql_query_start_trace, sql_stmt_query_finish_trace},
    {"PDO::exec", sql_query_start_trace, sql_stmt_query_finish_trace},
    {"mysqli_prepare", sql_preparestmt_start_trace, sql_preparestmt_finish_trace},
    {"oci_parse", sql_preparestmt_start_trace, sql_preparestmt_finish_trace},
    {"mysqli::prepare", sql_preparestmt_start_trace, sql_preparestmt_finish_trace},
    {"PDO::prepare", sql_preparestmt_start_trace, sql_preparestmt_finish_trace},
    {"mysqli_stmt_execute", sql_executestmt_start_trace, sql_executestmt_finish_trace},
    {"oci_execute", sql_executestmt_start_trace, sql_executestmt_finish_trace},
    {"mysqli_stmt::execute", sql_executestmt_start_trace, sql_stmt_query_finish_trace},
    {"PDOStatement::execute", sql_executestmt_start_trace, sql_stmt_query_finish_trace},
    {"mysql_connect", default_start_trace, sql_connect_finish_trace},
    // The persistent connect gives a link like mysql_connect's and is
    // followed by the same queries, so it is traced the same way.
    {"mysql_pconnect", default_start_trace, sql_connect_finish_trace},
    {"mysqli_connect", default_start_trace, sql_connect_finish_trace},
    {"mysqli_real_connect", default_start_trace, sql_connect_finish_trace},
    {"mysqli::mysqli", default_start_trace, sql_connect_finish_trace},
    {"mysqli::real_connect", default_start_trace, sql_connect_finish_trace},
    {"oci_connect", default_start_trace, oci_connect_finish_trace},
    {"ocilogon", default_start_trace, oci_connect_finish_trace},
    {"oci_pconnect", default_start_trace, oci_connect_finish_trace},
    {"oci_new_connect", default_start_trace, oci_connect_finish_trace},
    {"PDO::__construct", default_start_trace, PDO_connect_finish_trace},
    {"mysql_select_db", default_start_trace, sql_mysql_selectdb_finish_trace},
    {"mysqli::select_db", sql_mysqli_selectdb_start_trace, nullptr},
    {"mysqli_select_db", sql_mysqli_selectdb_start_trace, nullptr},
    {"mysqli::commit", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"mysqli::rollback", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"PDO::commit", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"PDO::rollback", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    // PHP declares the method as rollBack, and calls are named as declared.
    {"PDO::rollBack", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"mysqli_commit", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"mysqli_rollback", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"oci_commit", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
    {"oci_rollback", sql_commit_rollback_start_trace, sql_commit_rollback_finish_trace},
};

// The doubled backslashes are C escapes, so each name holds single backslashes, as in
// "Guzzle\Http\Client::get".
const TracerRow kHttpRows[] = {
    {"Guzzle\\Http\\Message\\Request::send", guzzleclient_request_send_start_trace,
     guzzleclient_request_send_finish_trace},
    {"Guzzle\\Http\\Message\\Response::setStatus", guzzleclient_response_setstatus_start_trace,
     nullptr},
    {"Guzzle\\Http\\Client::get", default_httpbackend_start_trace, guzzleclient_get_finish_trace},
    {"Guzzle\\Http\\Client::post", default_httpbackend_start_trace, guzzleclient_get_finish_trace},
    {"Guzzle\\Http\\Client::put", default_httpbackend_start_trace, guzzleclient_get_finish_trace},
    {"Guzzle\\Http\\Client::delete", default_httpbackend_start_trace,
     guzzleclient_get_finish_trace},
    {"Guzzle\\Http\\Client::trace", default_httpbackend_start_trace, guzzleclient_get_finish_trace},
    {"Guzzle\\Http\\Client::__construct", default_httpbackend_start_trace,
     guzzleclient_finish_trace},
    {"SoapClient::__doRequest", soapclient_request_start_trace, soapclient_request_finish_trace},
};

// The array size is a template parameter, so the loop covers every row without a separate count.
// Each result is dropped: a row that fails is skipped silently, and a later row with the same name
// replaces an earlier one.
template <size_t N>
void registerRows(const TracerRow (&rows)[N]) {
  for (const TracerRow &row : rows)
    (void)orvoPhpAgentRegisterTracer(row.name, row.start, row.finish);
}

HashTable *newPersistentTable(zend_uint size, dtor_func_t destructor) {
  // Allocated with the persistent flag, and the table is also initialised as persistent, so both
  // outlive each request; a null hash function selects the engine's default.
  HashTable *table = static_cast<HashTable *>(pemalloc(sizeof(HashTable), 1));
  zend_hash_init(table, size, nullptr, destructor, 1);
  return table;
}

// Takes the pointer's address so that it can null the caller's variable; a second destroy then
// does nothing, and a later create, which tests for null, builds the table again.
void destroyTable(HashTable **table) {
  if (!*table) return;
  zend_hash_destroy(*table);
  pefree(*table, 1);
  *table = nullptr;
}

// The table takes a copy of the record; the copy owns the texts from then
// on. The record's own storage goes in every case, and when the copy was
// not taken its texts go with it.
template <typename Record>
int storeRecord(HashTable *table, uint64_t key, Record *record, void (*release)(Record *)) {
  // A null record returns 0 with nothing released.
  if (!record) return 0;
  int stored = 0;
  // Key 0 counts as no key: it is never stored, and findRecord answers null for it. The update
  // copies sizeof(Record) bytes into the table.
  if (table && key != 0)
    stored = zend_hash_index_update(table, static_cast<zend_ulong>(key), record, sizeof(Record),
                                    nullptr) == SUCCESS;
  // When the copy was taken, the table's copy now owns the texts, so they are released only when
  // nothing was stored.
  if (!stored) release(record);
  // The malloc'd shell goes in every case, because the table keeps its own copy of the bytes.
  free(record);
  return stored;
}

template <typename Record>
Record *findRecord(HashTable *table, uint64_t key) {
  if (!table || key == 0) return nullptr;
  void *stored = nullptr;
  // On success `stored` points at the table's own copy and not at the record that was passed in.
  if (zend_hash_index_find(table, static_cast<zend_ulong>(key), &stored) != SUCCESS) return nullptr;
  return static_cast<Record *>(stored);
}

}  // namespace

extern "C" {

// Each table is made only while its pointer is null, so a repeated call keeps existing tables. For
// example, with database support on and HTTP support off, tracerTable and dbMetadata are made and
// httpMetadata stays null. The tracer table has no destructor because its entries are plain
// function pointers held by value.
void orvoPhpAgentCreateTracerTables(void) {
  if ((g.dbBackendSupport || g.httpBackendSupport) && !g.tracerTable)
    g.tracerTable = newPersistentTable(kTracerTableSize, nullptr);
  if (g.dbBackendSupport && !dbMetadata)
    dbMetadata = newPersistentTable(kMetadataTableSize, free_dbinfo);
  if (g.httpBackendSupport && !httpMetadata)
    httpMetadata = newPersistentTable(kMetadataTableSize, free_httpinfo);
}

void orvoPhpAgentDestroyTracerTables(void) {
  destroyTable(&g.tracerTable);
  destroyTable(&dbMetadata);
  destroyTable(&httpMetadata);
  // Reset with the tables so that no key from before the shutdown survives.
  connKey = 0;
}

int orvoPhpAgentRegisterTracer(const char *name, OrvoPhpAgentTracerStartFn start,
                               OrvoPhpAgentTracerFinishFn finish) {
  // A finish handler may be null, but a name and a start handler are required.
  if (!g.tracerTable || !name || !start) return 0;
  BackendTracer entry = {start, finish};
  // The key length counts the NUL: "PDO::query" has 10 bytes and is keyed with 11. The entry is
  // copied into the table, so the local may go out of scope, and an entry with the same name is
  // replaced.
  return zend_hash_update(g.tracerTable, name, static_cast<zend_uint>(strlen(name) + 1), &entry,
                          sizeof(entry), nullptr) == SUCCESS;
}

void orvoPhpAgentRegisterSqlBackendTracers(void) {
  if (!g.dbBackendSupport || !g.tracerTable) return;
  registerRows(kSqlRows);
  // Logged after the loop whatever the individual registrations returned.
  logDebug(kSqlModule, "Successfully registered all mysql tracers");
}

void orvoPhpAgentRegisterHttpBackendTracers(void) {
  if (!g.httpBackendSupport || !g.tracerTable) return;
  registerRows(kHttpRows);
  logDebug(kHttpModule, "Successfully registered all http backend tracers");
}

void cleanSQLCachedData(void) {
  // Empties the table but keeps it allocated, running the destructor on each record.
  if (dbMetadata) zend_hash_clean(dbMetadata);
}

void cleanHTTPCachedData(void) {
  if (httpMetadata) zend_hash_clean(httpMetadata);
}

DBInfo *findDBInfo(uint64_t key) { return findRecord<DBInfo>(dbMetadata, key); }

HttpInfo *findHttpInfo(uint64_t key) { return findRecord<HttpInfo>(httpMetadata, key); }

int storeDBInfo(uint64_t key, DBInfo *record) {
  return storeRecord(dbMetadata, key, record, freeDBInfo);
}

int storeHttpInfo(uint64_t key, HttpInfo *record) {
  return storeRecord(httpMetadata, key, record, freeHttpInfo);
}

int64_t default_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  (void)frame;
  orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, name, sequence);
  // Non-zero tells the hook that the call event was already sent here, so it does not send it
  // again and the row's finish handler gets its turn.
  return 1;
}

int64_t default_httpbackend_start_trace(uint64_t sequence, const char *name,
                                        zend_execute_data *frame) {
  (void)frame;
  orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, name, sequence);
  return 1;
}

}  // extern "C"

_OrvoPhpParams constructParams(const char *url, const char *sql, uint64_t statementId) {
  _OrvoPhpParams record;
  // Zeroing first leaves every field that is not set below as null or 0.
  memset(&record, 0, sizeof(record));
  record.kind = ORVO_PARAMS_SQL_BACKEND;
  record.url = url;
  record.statementId = statementId;
  record.port = sql;
  return record;
}

_OrvoPhpParams constructParams(const char *url, const char *method, const char *respCode,
                               const char *respMsg) {
  _OrvoPhpParams record;
  memset(&record, 0, sizeof(record));
  record.kind = ORVO_PARAMS_HTTP_BACKEND;
  // The two values are kept only as a pair; when neither pair is complete, the record carries its
  // kind alone.
  if (url && method) {
    record.url = url;
    record.host = method;
  } else if (respCode && respMsg) {
    record.port = respCode;
    record.httpMethod = respMsg;
  }
  return record;
}
