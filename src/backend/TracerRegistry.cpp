// Scaffold: replaced by the real registry.
#include "backend/TracerRegistry.h"
HashTable *dbMetadata = nullptr;
HashTable *httpMetadata = nullptr;
uint64_t connKey = 0;
void orvoPhpAgentCreateTracerTables(void) {}
void orvoPhpAgentDestroyTracerTables(void) {}
void orvoPhpAgentRegisterSqlBackendTracers(void) {}
void orvoPhpAgentRegisterHttpBackendTracers(void) {}
int orvoPhpAgentRegisterTracer(const char *, OrvoPhpAgentTracerStartFn, OrvoPhpAgentTracerFinishFn) { return 0; }
void cleanSQLCachedData(void) {}
void cleanHTTPCachedData(void) {}
DBInfo *findDBInfo(uint64_t) { return nullptr; }
HttpInfo *findHttpInfo(uint64_t) { return nullptr; }
int storeDBInfo(uint64_t, DBInfo *) { return 0; }
int storeHttpInfo(uint64_t, HttpInfo *) { return 0; }
int64_t default_start_trace(uint64_t, const char *, zend_execute_data *) { return 0; }
int64_t default_httpbackend_start_trace(uint64_t, const char *, zend_execute_data *) { return 0; }
_OrvoPhpParams constructParams(const char *, const char *, uint64_t) { return _OrvoPhpParams(); }
_OrvoPhpParams constructParams(const char *, const char *, const char *, const char *) { return _OrvoPhpParams(); }
