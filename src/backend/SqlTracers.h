// The SQL tracers: start and finish handlers for the connect, select-db,
// query, prepare, execute, commit and rollback functions of the mysql,
// mysqli, PDO and OCI8 extensions (the rows are registered by the tracer
// registry). Handlers follow the contract of backend/TracerEntry.h.
#ifndef ORVO_BACKEND_SQL_TRACERS_H
#define ORVO_BACKEND_SQL_TRACERS_H

#include <stdint.h>

#include "php_engine.h"

// The definitions sit in an extern "C" block in SqlTracers.cpp, so these names keep C linkage on
// both sides.
BEGIN_EXTERN_C()

int64_t sql_query_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame);
// For mysql_db_query(db, sql[, link]): the database name is stored in the connection's record
// before the call event is sent, and without a link the last connection (connKey) is used.
int64_t sql_dbquery_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame);
// One argument means a method on the connection object; two means (connection, sql); any other
// count sends nothing and returns 0.
int64_t sql_preparestmt_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame);
int64_t sql_executestmt_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame);
int64_t sql_commit_rollback_start_trace(uint64_t sequence, const char *name,
                                        zend_execute_data *frame);
// The name is taken before the call runs; the call event is queued only when the result is 1.
int64_t sql_mysqli_selectdb_start_trace(uint64_t sequence, const char *name,
                                        zend_execute_data *frame);

// A connection whose key already has a record returns 1 and keeps the earlier record.
int64_t sql_connect_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                 zend_execute_data *frame);
int64_t oci_connect_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                 zend_execute_data *frame);
int64_t PDO_connect_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                 zend_execute_data *frame);
// The name is taken only once the call has returned the boolean true.
int64_t sql_mysql_selectdb_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                        zend_execute_data *frame);
int64_t sql_query_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                               zend_execute_data *frame);
int64_t sql_stmt_query_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                    zend_execute_data *frame);
// On success, queues the return event with the new statement's id (0 when the result is unused)
// and returns 2; on false, sends the error and returns -1.
int64_t sql_preparestmt_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                     zend_execute_data *frame);
int64_t sql_executestmt_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                     zend_execute_data *frame);
int64_t sql_commit_rollback_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                         zend_execute_data *frame);

END_EXTERN_C()

#endif
