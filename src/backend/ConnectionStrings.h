// Connection details from what an application passes to a connect call (a
// PDO data source name, an OCI8 connection string), the defaults a new
// connection record starts from, and the connection URL built from a
// record. Plain functions of texts and the global record's host settings:
// nothing here touches the engine.
//
// Every text returned is a new malloc'd copy owned by the caller (records
// release them with free); an empty match counts as none.
#ifndef ORVO_BACKEND_CONNECTION_STRINGS_H
#define ORVO_BACKEND_CONNECTION_STRINGS_H

#include "backend/BackendInfo.h"

#ifdef __cplusplus
extern "C" {
#endif

// PDO data source names ("mysql:host=db1;port=3307;dbname=shop").
char *PDOMatchDBType(const char *dsn);  // the driver name at the very start, or none
char *PDOMatchDBHost(const char *dsn);
char *PDOMatchDBPort(const char *dsn);
char *PDOMatchDBName(const char *dsn);

// Fills host, port and name of `record` from an OCI8 connection string (a
// connect descriptor or an easy-connect string), each where found; a value
// found replaces the record's (released by the record's own rules).
void OCIParseDBInfo(const char *connection, DBInfo *record);

// The connection URL of a record, or none (no record, no host).
char *constructJdbcUrl(const DBInfo *record);

// 1 for "localhost" and "127.0.0.1", which stand for the agent's own host.
int isLocalHostName(const char *host);
// When the record's host is a local name, it becomes the agent's host name
// (the owned copy is released).
void replaceLocalHost(DBInfo *record);

// A new record's starting values (the record must be zeroed; nothing is
// owned yet):
//  - mysql and mysqli connects: host the default host setting, else the
//    agent's host name; port the default port setting (may stay none);
//    type "mysql";
//  - OCI8 connects: host the agent's host name, port "1521", type "oracle".
void initMysqlDBInfo(DBInfo *record);
void initOciDBInfo(DBInfo *record);
// PDO connects: 0 and the record untouched when the data source name has
// no known driver. Otherwise 1 with the record filled: type the driver
// name ("oracle" for oci), host the default host setting, port the default
// port setting ("1521" for oci), then a host (local names replaced), port
// and database name found in the text replace those.
int initPdoDBInfo(const char *dsn, DBInfo *record);

#ifdef __cplusplus
}
#endif

#endif
