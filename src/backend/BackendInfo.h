// What the backend tracers remember about a database connection or an HTTP
// object between the calls that make it up, and who owns which text.
//
// Both records are plain C so that handlers can fill them on the heap and
// the metadata tables can store them by value. A record owns heap copies
// (made with malloc, released with free) except for the shared values
// listed per field: those are recognised by their address and never freed.
#ifndef ORVO_BACKEND_BACKEND_INFO_H
#define ORVO_BACKEND_BACKEND_INFO_H

#ifdef __cplusplus
extern "C" {
#endif

// Shared values. Records point at these very arrays (never at copies), so
// that the release rules can tell them from owned texts by address.
extern const char orvoDbTypeMysql[];       // "mysql"
extern const char orvoDbTypeOracle[];      // "oracle"
extern const char orvoOracleDefaultPort[];  // "1521"
extern const char orvoHttpMethodGet[];     // "GET"
extern const char orvoHttpMethodPost[];    // "POST"
extern const char orvoHttpMethodPut[];     // "PUT"
extern const char orvoHttpMethodDelete[];  // "DELETE"
extern const char orvoHttpMethodTrace[];   // "TRACE"
extern const char orvoHttpDefaultRespCode[];  // "200"
extern const char orvoHttpDefaultRespMsg[];   // "OK"

// One database connection.
//   host  owned, or shared: the default host setting (mysqlDefaultHost) or
//         the agent's host name (hostname of the global record)
//   name  owned; none until a handler learns it
//   type  owned (a PDO driver name), or shared: orvoDbTypeMysql/Oracle
//   port  owned, or shared: the default port setting (mysqlDefaultPort) or
//         orvoOracleDefaultPort
//   url   owned; the connection URL, built at first use and cached
typedef struct DBInfo {
  char *host;
  char *name;
  char *type;
  char *port;
  char *url;
} DBInfo;

// One HTTP object (a client, a request or a response).
//   method  always shared: one of the orvoHttpMethod constants
//   url     owned
//   respCode  owned, or shared: orvoHttpDefaultRespCode
//   respMsg   owned, or shared: orvoHttpDefaultRespMsg
typedef struct HttpInfo {
  char *method;
  char *url;
  char *respCode;
  char *respMsg;
} HttpInfo;

// Release the texts the record owns (not the record itself) and clear its
// fields. Safe on a zeroed record and on one released before.
void freeDBInfo(DBInfo *record);
void freeHttpInfo(HttpInfo *record);

// Element destructors of the metadata tables: the table hands over a
// pointer to the stored record.
void free_dbinfo(void *storedRecord);
void free_httpinfo(void *storedRecord);

#ifdef __cplusplus
}
#endif

#endif
