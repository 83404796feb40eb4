// The HTTP client tracers: Guzzle 3 (client construction, the five request
// methods of a client, Request::send, Response::setStatus) and the
// engine's SoapClient::__doRequest. Handlers follow the contract of
// backend/TracerEntry.h; the rows are registered by the tracer registry.
#ifndef ORVO_BACKEND_HTTP_TRACERS_H
#define ORVO_BACKEND_HTTP_TRACERS_H

#include <stdint.h>

#include "backend/BackendInfo.h"
#include "php_engine.h"

BEGIN_EXTERN_C()

// Sets the record's method from a client method's name; any other name
// leaves it unchanged.
void selectHttpMethod(const char *name, HttpInfo *record);

int64_t guzzleclient_request_send_start_trace(uint64_t sequence, const char *name,
                                              zend_execute_data *frame);
int64_t guzzleclient_response_setstatus_start_trace(uint64_t sequence, const char *name,
                                                    zend_execute_data *frame);
int64_t soapclient_request_start_trace(uint64_t sequence, const char *name,
                                       zend_execute_data *frame);

int64_t guzzleclient_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                  zend_execute_data *frame);
int64_t guzzleclient_get_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                      zend_execute_data *frame);
int64_t guzzleclient_request_send_finish_trace(uint64_t sequence, int returnValueUsed,
                                               const char *name, zend_execute_data *frame);
int64_t soapclient_request_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                        zend_execute_data *frame);

END_EXTERN_C()

#endif
