// The HTTP client tracers. A Guzzle request is put together by three
// objects (a client that knows the base URL, a request made by one of the
// client's methods, a response whose status is set while it is read), so no
// single call sees URL, method and status together: each handler remembers
// what its object contributes in httpMetadata, under the object's handle,
// and the send of a request reports the pieces. SoapClient::__doRequest is
// one call that sees everything.
//
// Every handler runs on the interpreter's thread between the engine's
// instructions; none allocates anything that outlives it except the record
// it hands to the metadata table, and nothing here can throw.
#include "backend/HttpTracers.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "backend/BackendEngineAccess.h"
#include "backend/TracerRegistry.h"
#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueueWrapper.h"
#include "support/Log.h"

namespace {

const char kClientGet[] = "Guzzle\\Http\\Client::get";
const char kClientPost[] = "Guzzle\\Http\\Client::post";
const char kClientPut[] = "Guzzle\\Http\\Client::put";
const char kClientDelete[] = "Guzzle\\Http\\Client::delete";
const char kClientTrace[] = "Guzzle\\Http\\Client::trace";

const char kConstructModule[] = "HttpBackendTracer:Guzzle__Construct";
const char kGetModule[] = "HttpBackendTracer:Guzzle Get";
const char kSendModule[] = "HttpBackendTracer:guzzleclient_request_send_start_trace";
const char kSetStatusModule[] = "HttpBackendTracer:guzzleclient_response_setstatus_start_trace";

// Lowest status code that says the remote call failed.
const long kFirstFailureStatus = 400;

// What the finish handlers answer when they sent the return event: a
// failed call also marks the request's backend error.
const int64_t kSentWithBackendError = -1;
const int64_t kSent = 2;

// Whether a response code text says the call failed. A code that is not a
// number (it comes from the application as text) does not.
bool statusIsFailure(const char *code) {
  while (isspace(static_cast<unsigned char>(*code))) ++code;
  if (!isdigit(static_cast<unsigned char>(*code))) return false;
  return strtol(code, nullptr, 10) >= kFirstFailureStatus;
}

// The base URL of a client followed by a request's URI, exactly as given:
// Guzzle's own joining rules are not repeated, so the report shows both
// parts unchanged. Heap text, or none without memory.
char *joinUrl(const char *base, const char *uri) {
  const size_t baseLength = strlen(base);
  const size_t uriLength = strlen(uri);
  char *url = static_cast<char *>(malloc(baseLength + uriLength + 1));
  if (!url) return nullptr;
  memcpy(url, base, baseLength);
  memcpy(url + baseLength, uri, uriLength + 1);
  return url;
}

// A new heap record with `url` (taken over) and the method the client
// method's name gives; none, with `url` released, without memory.
HttpInfo *newRequestRecord(char *url, const char *name) {
  HttpInfo *record = static_cast<HttpInfo *>(calloc(1, sizeof(HttpInfo)));
  if (!record) {
    free(url);
    return nullptr;
  }
  record->url = url;
  selectHttpMethod(name, record);
  return record;
}

// The string argument `index`, or none when the call has fewer arguments
// or it is of another type.
const char *stringArgument(zend_execute_data *frame, int index) {
  if (getExecuteArgCount(frame) <= index) return nullptr;
  zval *arg = getExecuteArgument(frame, index);
  return orvoValueIsString(arg) ? orvoValueString(arg) : nullptr;
}

uint64_t keyOf(const zval *value) { return value ? getObjectId(value) : 0; }

// Sends the return event with the response's code and message (and the
// pending exception's details) and tells the hook whether the call failed.
int64_t sendResponse(const char *code, const char *message, uint64_t sequence, const char *name) {
  _OrvoPhpParams params = constructParams(nullptr, nullptr, code, message);
  const bool failed = orvoExceptionPending() || statusIsFailure(code);
  sendException(&params, sequence, name);
  return failed ? kSentWithBackendError : kSent;
}

// A call that gave no response to report: the hook sends its return (with
// the exception, if one is on its way out). An exception on its way out is
// a failed remote call all the same, so the request is marked here.
int64_t leaveToHook() {
  if (orvoExceptionPending()) orvo_php_agent_globals.backendError = true;
  return 1;
}

}  // namespace

void selectHttpMethod(const char *name, HttpInfo *record) {
  if (!name || !record) return;
  const char *method = nullptr;
  if (strcmp(name, kClientGet) == 0)
    method = orvoHttpMethodGet;
  else if (strcmp(name, kClientPost) == 0)
    method = orvoHttpMethodPost;
  else if (strcmp(name, kClientPut) == 0)
    method = orvoHttpMethodPut;
  else if (strcmp(name, kClientDelete) == 0)
    method = orvoHttpMethodDelete;
  else if (strcmp(name, kClientTrace) == 0)
    method = orvoHttpMethodTrace;
  // The record never owns its method: it points at the shared constant.
  if (method) record->method = const_cast<char *>(method);
}

// After Client::__construct: the client's base URL, kept for the requests
// the client makes. A client keeps the first record stored under its handle.
int64_t guzzleclient_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                  zend_execute_data *frame) {
  (void)sequence;
  (void)name;
  zval *client = getReturnValue(frame, returnValueUsed);
  if (!client) return 0;
  const char *baseUrl = stringArgument(frame, 0);
  if (!baseUrl) return 0;
  const uint64_t key = getObjectId(client);
  if (key == 0 || findHttpInfo(key) || *baseUrl == '\0') return 1;
  HttpInfo *record = static_cast<HttpInfo *>(calloc(1, sizeof(HttpInfo)));
  if (!record) return 1;
  record->url = strdup(baseUrl);
  if (!record->url) {
    free(record);
    return 1;
  }
  storeHttpInfo(key, record);
  logDebug(kConstructModule, "URL parsed -> %s", baseUrl);
  return 1;
}

// After get, post, put, delete or trace of a client: the request object it
// returned gets the URL (the client's base URL followed by the URI) and the
// method. A later request under the same handle replaces the record.
int64_t guzzleclient_get_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                      zend_execute_data *frame) {
  (void)sequence;
  (void)returnValueUsed;
  zval *client = getCallObject(frame);
  zval *request = getExecuteReturnValue(frame);
  const char *uri = request ? stringArgument(frame, 0) : nullptr;
  if (!uri) return 0;
  const uint64_t clientKey = keyOf(client);
  const uint64_t requestKey = getObjectId(request);
  if (clientKey == 0 || requestKey == 0) return 0;

  const HttpInfo *clientRecord = findHttpInfo(clientKey);
  if (!clientRecord) {
    if (*uri == '\0') return 1;
    HttpInfo *record = newRequestRecord(strdup(uri), name);
    if (!record || !record->url) {
      free(record);
      return 1;
    }
    storeHttpInfo(requestKey, record);
    logDebug(kGetModule, "URL parsed -> %s", uri);
    return 1;
  }
  HttpInfo *record =
      newRequestRecord(joinUrl(clientRecord->url ? clientRecord->url : "", uri), name);
  if (!record || !record->url) {
    free(record);
    return 1;
  }
  storeHttpInfo(requestKey, record);
  return 1;
}

// Before Request::send: the call event carries the request's URL and
// method. A request without a record (made without a client method) is
// left to the hook, and so is its return.
int64_t guzzleclient_request_send_start_trace(uint64_t sequence, const char *name,
                                              zend_execute_data *frame) {
  zval *request = getCallObject(frame);
  if (!request) return 0;
  const HttpInfo *record = findHttpInfo(getObjectId(request));
  if (!record) return 0;
  logDebug(kSendModule, "httpData url-> %s", record->url ? record->url : "");
  logDebug(kSendModule, "httpData method -> %s", record->method ? record->method : "");
  _OrvoPhpParams params = constructParams(record->url, record->method, nullptr, nullptr);
  orvoPhpAgentQueueMessageWithParamsForDataConn(DATA_OP_CALL, name, &params, sequence);
  return 1;
}

// After Request::send: the return event carries the response's status as
// its first setStatus left it, "200" and "OK" standing in for what was not
// set.
int64_t guzzleclient_request_send_finish_trace(uint64_t sequence, int returnValueUsed,
                                               const char *name, zend_execute_data *frame) {
  (void)returnValueUsed;
  zval *response = getExecuteReturnValue(frame);
  if (!response) return leaveToHook();
  const HttpInfo *record = findHttpInfo(getObjectId(response));
  if (!record) return leaveToHook();
  return sendResponse(record->respCode ? record->respCode : orvoHttpDefaultRespCode,
                      record->respMsg ? record->respMsg : orvoHttpDefaultRespMsg, sequence, name);
}

// Before Response::setStatus: the first status a response gets is kept for
// the send that returns it. Only a code given as text is recorded.
int64_t guzzleclient_response_setstatus_start_trace(uint64_t sequence, const char *name,
                                                    zend_execute_data *frame) {
  if (getExecuteArgCount(frame) < 2) return 0;
  const char *code = stringArgument(frame, 0);
  if (!code) return 0;
  const uint64_t key = keyOf(getCallObject(frame));
  if (key != 0 && !findHttpInfo(key)) {
    const char *message = stringArgument(frame, 1);
    const bool withMessage = message && *message;
    HttpInfo *record = static_cast<HttpInfo *>(calloc(1, sizeof(HttpInfo)));
    if (record) {
      record->respCode = strdup(code);
      if (withMessage) record->respMsg = strdup(message);
      if (!record->respCode || (withMessage && !record->respMsg)) {
        freeHttpInfo(record);
        free(record);
      } else {
        storeHttpInfo(key, record);
        logDebug(kSetStatusModule, "respCode %s and respMsg -> %s", code,
                 withMessage ? message : "");
      }
    }
  }
  orvoPhpAgentQueueMessageForDataConn(DATA_OP_CALL, name, sequence);
  return 1;
}

// Before SoapClient::__doRequest(request, location, action, version): the
// location is the URL; SOAP always posts.
int64_t soapclient_request_start_trace(uint64_t sequence, const char *name,
                                       zend_execute_data *frame) {
  if (getExecuteArgCount(frame) < 2) return 0;
  const char *location = stringArgument(frame, 1);
  if (!location) return 0;
  _OrvoPhpParams params = constructParams(location, orvoHttpMethodPost, nullptr, nullptr);
  orvoPhpAgentQueueMessageWithParamsForDataConn(DATA_OP_CALL, name, &params, sequence);
  return 1;
}

// After SoapClient::__doRequest: a response document (a SOAP fault is one
// too) is reported as "200" / "OK"; anything else is left to the hook.
int64_t soapclient_request_finish_trace(uint64_t sequence, int returnValueUsed, const char *name,
                                        zend_execute_data *frame) {
  zval *value = getReturnValue(frame, returnValueUsed);
  if (!orvoValueIsString(value)) return leaveToHook();
  return sendResponse(orvoHttpDefaultRespCode, orvoHttpDefaultRespMsg, sequence, name);
}
