// Scaffold: every handler leaves its calls to the hooks until the real
// handlers replace these bodies.
#include "backend/SqlTracers.h"

int64_t sql_query_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)name; (void)frame;
  return 0;
}
int64_t sql_dbquery_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)name; (void)frame;
  return 0;
}
int64_t sql_preparestmt_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)name; (void)frame;
  return 0;
}
int64_t sql_executestmt_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)name; (void)frame;
  return 0;
}
int64_t sql_commit_rollback_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)name; (void)frame;
  return 0;
}
int64_t sql_mysqli_selectdb_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)name; (void)frame;
  return 0;
}
int64_t sql_connect_finish_trace(uint64_t sequence, int returnValueUsed, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)returnValueUsed; (void)name; (void)frame;
  return 0;
}
int64_t oci_connect_finish_trace(uint64_t sequence, int returnValueUsed, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)returnValueUsed; (void)name; (void)frame;
  return 0;
}
int64_t PDO_connect_finish_trace(uint64_t sequence, int returnValueUsed, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)returnValueUsed; (void)name; (void)frame;
  return 0;
}
int64_t sql_mysql_selectdb_finish_trace(uint64_t sequence, int returnValueUsed, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)returnValueUsed; (void)name; (void)frame;
  return 0;
}
int64_t sql_query_finish_trace(uint64_t sequence, int returnValueUsed, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)returnValueUsed; (void)name; (void)frame;
  return 0;
}
int64_t sql_stmt_query_finish_trace(uint64_t sequence, int returnValueUsed, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)returnValueUsed; (void)name; (void)frame;
  return 0;
}
int64_t sql_preparestmt_finish_trace(uint64_t sequence, int returnValueUsed, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)returnValueUsed; (void)name; (void)frame;
  return 0;
}
int64_t sql_executestmt_finish_trace(uint64_t sequence, int returnValueUsed, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)returnValueUsed; (void)name; (void)frame;
  return 0;
}
int64_t sql_commit_rollback_finish_trace(uint64_t sequence, int returnValueUsed, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)returnValueUsed; (void)name; (void)frame;
  return 0;
}
