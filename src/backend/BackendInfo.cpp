// Scaffold: replaced by the real release rules.
#include "backend/BackendInfo.h"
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
void freeDBInfo(DBInfo *) {}
void freeHttpInfo(HttpInfo *) {}
void free_dbinfo(void *) {}
void free_httpinfo(void *) {}
