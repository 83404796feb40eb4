// Scaffold: every handler leaves its calls to the hooks until the real
// handlers replace these bodies.
#include "backend/HttpTracers.h"

void selectHttpMethod(const char *name, HttpInfo *record) { (void)name; (void)record; }
int64_t guzzleclient_request_send_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)name; (void)frame;
  return 0;
}
int64_t guzzleclient_response_setstatus_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)name; (void)frame;
  return 0;
}
int64_t soapclient_request_start_trace(uint64_t sequence, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)name; (void)frame;
  return 0;
}
int64_t guzzleclient_finish_trace(uint64_t sequence, int returnValueUsed, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)returnValueUsed; (void)name; (void)frame;
  return 0;
}
int64_t guzzleclient_get_finish_trace(uint64_t sequence, int returnValueUsed, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)returnValueUsed; (void)name; (void)frame;
  return 0;
}
int64_t guzzleclient_request_send_finish_trace(uint64_t sequence, int returnValueUsed, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)returnValueUsed; (void)name; (void)frame;
  return 0;
}
int64_t soapclient_request_finish_trace(uint64_t sequence, int returnValueUsed, const char *name, zend_execute_data *frame) {
  (void)sequence; (void)returnValueUsed; (void)name; (void)frame;
  return 0;
}
