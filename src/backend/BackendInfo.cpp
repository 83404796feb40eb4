/*
 * Defines the shared texts that DBInfo and HttpInfo records point at and releases those records
 * field by field. Each field is freed only when its address is not one of the shared values or the
 * global host settings, and is always cleared afterwards, so releasing the same record twice frees
 * nothing twice. free_dbinfo and free_httpinfo adapt the two release functions to destructors that
 * receive an untyped pointer.
 */
#include "backend/BackendInfo.h"

#include <stdlib.h>

#include "backend/BackendInfoShared.h"
#include "engine/orvo_php_agent_globals.h"

extern "C" {

// These are arrays, not pointers to literals, so each text has one fixed address; a record holding
// an equal text at any other address counts as owned and is freed.
const char orvoDbTypeMysql[] = "mysql";
const char orvoDbTypeOracle[] = "oracle";
const char orvoOracleDefaultPort[] = "1521";
const char orvoHttpMethodGet[] = "GET";
const char orvoHttpMethodPost[] = "POST";
const char orvoHttpMethodPut[] = "PUT";
const char orvoHttpMethodDelete[] = "DELETE";
const char orvoHttpMethodTrace[] = "TRACE";
const char orvoHttpDefaultRespCode[] = "200";
const char orvoHttpDefaultRespMsg[] = "OK";

}  // extern "C"

// Shared values are told apart from owned copies by their address alone: an
// owned copy with the same text (even an empty one) is still released.
bool isSharedDbHost(const char *host) {
  const OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  // The null check on the default-host side keeps a NULL host from matching an unset setting; a
  // NULL host that equals an unset hostname is treated as shared, which changes nothing because
  // there is nothing to free.
  return host == g.hostname || (host != nullptr && host == g.mysqlDefaultHost);
}

bool isSharedDbPort(const char *port) {
  const OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  return port == orvoOracleDefaultPort || (port != nullptr && port == g.mysqlDefaultPort);
}

bool isSharedDbType(const char *type) {
  return type == orvoDbTypeMysql || type == orvoDbTypeOracle;
}

void releaseDbHost(DBInfo *record) {
  if (!isSharedDbHost(record->host)) free(record->host);
  record->host = nullptr;
}

void releaseDbPort(DBInfo *record) {
  if (!isSharedDbPort(record->port)) free(record->port);
  record->port = nullptr;
}

void releaseDbType(DBInfo *record) {
  if (!isSharedDbType(record->type)) free(record->type);
  record->type = nullptr;
}

void releaseDbName(DBInfo *record) {
  free(record->name);
  record->name = nullptr;
}

extern "C" {

void freeDBInfo(DBInfo *record) {
  // A NULL record is ignored.
  if (record == nullptr) return;
  releaseDbHost(record);
  releaseDbName(record);
  releaseDbType(record);
  releaseDbPort(record);
  free(record->url);
  record->url = nullptr;
}

void freeHttpInfo(HttpInfo *record) {
  if (record == nullptr) return;
  // The method is always one of the constants.
  record->method = nullptr;
  free(record->url);
  record->url = nullptr;
  // Compared by address: a heap copy of "200" is not the shared constant, so it is still freed.
  if (record->respCode != orvoHttpDefaultRespCode) free(record->respCode);
  record->respCode = nullptr;
  if (record->respMsg != orvoHttpDefaultRespMsg) free(record->respMsg);
  record->respMsg = nullptr;
}

// Only the texts are released; the storage holding the record belongs to the table.
void free_dbinfo(void *storedRecord) { freeDBInfo(static_cast<DBInfo *>(storedRecord)); }

void free_httpinfo(void *storedRecord) { freeHttpInfo(static_cast<HttpInfo *>(storedRecord)); }

}  // extern "C"
