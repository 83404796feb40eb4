// The tracer table, the per-request metadata tables and the pieces every
// backend tracer shares: the two default start handlers, the builders of
// backend parameter records and the store and lookup of what tracers
// learned about a connection or an HTTP object.
//
// Everything here runs on the interpreter's thread only (the table is
// written while a process initialises, read while it serves requests), so
// nothing is locked.
#ifndef ORVO_BACKEND_TRACER_REGISTRY_H
#define ORVO_BACKEND_TRACER_REGISTRY_H

#include <stdint.h>

#include "backend/BackendInfo.h"
#include "backend/TracerEntry.h"
#include "php_engine.h"
#include "pipeline/OrvoPhpParams.h"

BEGIN_EXTERN_C()

// Connection records (database support on) and HTTP object records (HTTP
// support on), keyed by getObjectId; none while the support is off.
extern HashTable *dbMetadata;
extern HashTable *httpMetadata;
// The key of the connection the last connect handler saw, also 0.
extern uint64_t connKey;

// Module start: the tracer table (into tracerTable of the global record)
// when either support setting is on, dbMetadata and httpMetadata for the
// supports that are on. Module shutdown: all of them destroyed.
void orvoPhpAgentCreateTracerTables(void);
void orvoPhpAgentDestroyTracerTables(void);

// Per process, at first execution: the rows of each kind, each only when
// its support is on (and the table exists). A row replaces one under the
// same name.
void orvoPhpAgentRegisterSqlBackendTracers(void);
void orvoPhpAgentRegisterHttpBackendTracers(void);
// Adds or replaces one row. 1 when stored.
int orvoPhpAgentRegisterTracer(const char *name, OrvoPhpAgentTracerStartFn start,
                               OrvoPhpAgentTracerFinishFn finish);

// Request end: handles and resource numbers are unique within one request
// only, so the tables are emptied (each only when it exists).
void cleanSQLCachedData(void);
void cleanHTTPCachedData(void);

// The record stored under `key`, or none (also for key 0 and a missing
// table). The pointer stays valid until the next store under that key or
// the next clean.
DBInfo *findDBInfo(uint64_t key);
HttpInfo *findHttpInfo(uint64_t key);
// Stores a heap record (malloc'd) under `key`, replacing one stored there.
// The table keeps its own copy, which owns the texts from then on; the
// record's own storage is released in every case, and on failure (key 0,
// no table) its texts too. 1 when stored.
int storeDBInfo(uint64_t key, DBInfo *record);
int storeHttpInfo(uint64_t key, HttpInfo *record);

// Start handlers that send the plain call event and return 1, so that the
// row's finish handler runs.
int64_t default_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame);
int64_t default_httpbackend_start_trace(uint64_t sequence, const char *name,
                                        zend_execute_data *frame);

END_EXTERN_C()

#ifdef __cplusplus
// Backend parameter records. They point at the caller's texts (the enqueue
// entry points copy what they keep), so there is nothing to release.
// SQL (kind 2): connection URL, SQL text, statement id (0 for none); each
// may be none.
_OrvoPhpParams constructParams(const char *url, const char *sql, uint64_t statementId);
// HTTP (kind 3): url and method when both are given; otherwise response
// code and message when both are given; otherwise nothing.
_OrvoPhpParams constructParams(const char *url, const char *method, const char *respCode,
                               const char *respMsg);
#endif

#endif
