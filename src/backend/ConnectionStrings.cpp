/*
 * Fills DBInfo records from PDO data source names and OCI8 connection strings by copying regex
 * groups, starting from defaults taken from the global host and port settings, and builds a
 * connection URL from a record. The init functions assign fields directly and expect a zeroed
 * record. The parsers go through the take setters, which replace a field only when a match was
 * found and release the old value by the record's ownership rules. Default settings and the agent
 * host name are stored as shared pointers, never copied.
 */
#include "backend/ConnectionStrings.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "backend/BackendInfoShared.h"
#include "backend/RegexUtils.h"
#include "engine/orvo_php_agent_globals.h"

namespace {

const char kPdoOracleDriver[] = "oci";
const char kOracleService[] = "orcl";

// The mysql extensions' default host and port settings as record values: a
// setting given without a value counts as absent, like one not given at all.
char *defaultHostSetting() {
  const char *host = orvo_php_agent_globals.mysqlDefaultHost;
  // An empty setting becomes NULL. With mysqlDefaultHost set to "", initMysqlDBInfo therefore
  // falls back to the agent host name.
  return host != nullptr && *host != '\0' ? const_cast<char *>(host) : nullptr;
}

char *defaultPortSetting() {
  const char *port = orvo_php_agent_globals.mysqlDefaultPort;
  return port != nullptr && *port != '\0' ? const_cast<char *>(port) : nullptr;
}

char *agentHostName() { return orvo_php_agent_globals.hostname; }

// Each setter takes over `found` (may be NULL: the record keeps its value).
void takeHost(DBInfo *record, char *found) {
  // A failed match must not erase a default already in the record, so NULL leaves the field as it
  // is.
  if (found == nullptr) return;
  releaseDbHost(record);
  record->host = found;
}

void takePort(DBInfo *record, char *found) {
  if (found == nullptr) return;
  releaseDbPort(record);
  record->port = found;
}

void takeName(DBInfo *record, char *found) {
  if (found == nullptr) return;
  releaseDbName(record);
  record->name = found;
}

// The text of `format` with its arguments, in a new malloc'd buffer sized to
// it, or NULL.
__attribute__((format(printf, 1, 2))) char *formatted(const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The sizing pass consumes the argument list, so the second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  char *text = nullptr;
  if (length >= 0) {
    text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (text != nullptr) vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
  }
  va_end(again);
  return text;
}

}  // namespace

extern "C" {

// The driver name is the whole match, group 0; the other PDO fields take group 2 of their
// patterns.
char *PDOMatchDBType(const char *dsn) { return regexSearchGroupCopy(pdo_dbtype_regex, dsn, 0); }

char *PDOMatchDBHost(const char *dsn) { return regexSearchGroupCopy(pdo_host_regex, dsn, 2); }

char *PDOMatchDBPort(const char *dsn) { return regexSearchGroupCopy(pdo_port_regex, dsn, 2); }

char *PDOMatchDBName(const char *dsn) { return regexSearchGroupCopy(pdo_dbname_regex, dsn, 2); }

void OCIParseDBInfo(const char *connection, DBInfo *record) {
  if (connection == nullptr || record == nullptr) return;
  // A connect descriptor names its parts; anything else is read as an
  // easy-connect string, "[//]host[:port][/service]".
  const bool descriptor = strstr(connection, "DESCRIPTION") != nullptr;
  takeHost(record, regexSearchGroupCopy(descriptor ? oci_host_regex : oci_easyconnect_host_regex,
                                        connection, 1));
  takePort(record, regexSearchGroupCopy(descriptor ? oci_port_regex : oci_easyconnect_port_regex,
                                        connection, 1));
  // A service name found in the connection string replaces any name the record already had.
  takeName(record,
           regexSearchGroupCopy(descriptor ? oci_servicename_regex : oci_easyconnect_service_regex,
                                connection, 1));
  // An older descriptor names the database by its SID instead.
  if (record->name == nullptr)
    takeName(record, regexSearchGroupCopy(oci_sidname_regex, connection, 1));
}

char *constructJdbcUrl(const DBInfo *record) {
  // Both host and type are required. Port and name are optional and decide which form the URL
  // takes.
  if (record == nullptr || record->host == nullptr || record->type == nullptr) return nullptr;
  const bool oracle = strcmp(record->type, orvoDbTypeOracle) == 0;
  // An empty port string is treated as no port, so no bare ":" appears in the URL.
  const bool portKnown = record->port != nullptr && record->port[0] != '\0';
  if (portKnown && record->name != nullptr) {
    return oracle
               ? formatted("%s://@%s:%s/%s", record->type, record->host, record->port, record->name)
               : formatted("%s://%s:%s/%s", record->type, record->host, record->port, record->name);
  }
  if (record->name != nullptr) {
    return oracle ? formatted("%s://@%s/%s", record->type, record->host, record->name)
                  : formatted("%s://%s/%s", record->type, record->host, record->name);
  }
  // Without a name an Oracle URL still needs a service: the usual default.
  return oracle ? formatted("%s://@%s/%s", record->type, record->host, kOracleService)
                : formatted("%s://%s", record->type, record->host);
}

int isLocalHostName(const char *host) {
  // The comparison is exact and case-sensitive, so "LOCALHOST" or "::1" are not treated as local.
  return host != nullptr && (strcmp(host, "localhost") == 0 || strcmp(host, "127.0.0.1") == 0);
}

void replaceLocalHost(DBInfo *record) {
  if (record == nullptr || !isLocalHostName(record->host)) return;
  // An owned host is freed here. The agent host name that replaces it is shared, so later releases
  // leave it alone.
  releaseDbHost(record);
  record->host = agentHostName();
}

void initMysqlDBInfo(DBInfo *record) {
  if (record == nullptr) return;
  char *host = defaultHostSetting();
  // The record is assumed zeroed, so the fields are assigned without releasing anything first.
  record->host = host != nullptr ? host : agentHostName();
  record->port = defaultPortSetting();
  record->type = const_cast<char *>(orvoDbTypeMysql);
}

void initOciDBInfo(DBInfo *record) {
  if (record == nullptr) return;
  record->host = agentHostName();
  record->port = const_cast<char *>(orvoOracleDefaultPort);
  record->type = const_cast<char *>(orvoDbTypeOracle);
}

int initPdoDBInfo(const char *dsn, DBInfo *record) {
  if (record == nullptr) return 0;
  // The driver name is an owned copy. For oci it is freed and replaced by the shared constant; for
  // any other driver the record keeps the copy. A copied "mysql" is not the shared address, so it
  // is freed later.
  char *driver = PDOMatchDBType(dsn);
  if (driver == nullptr) return 0;
  if (strcmp(driver, kPdoOracleDriver) == 0) {
    free(driver);
    record->type = const_cast<char *>(orvoDbTypeOracle);
    record->port = const_cast<char *>(orvoOracleDefaultPort);
  } else {
    record->type = driver;
    record->port = defaultPortSetting();
  }
  // Unlike initMysqlDBInfo, there is no fallback to the agent host name: the host stays NULL when
  // neither the setting nor the DSN provides one.
  record->host = defaultHostSetting();
  char *host = PDOMatchDBHost(dsn);
  if (host != nullptr) {
    takeHost(record, host);
    // Only a host found in the DSN is checked for local names. For
    // "mysql:host=localhost;dbname=shop" the host becomes the agent host name and the name becomes
    // "shop".
    replaceLocalHost(record);
  }
  takePort(record, PDOMatchDBPort(dsn));
  takeName(record, PDOMatchDBName(dsn));
  // The result is 1 once a driver is known, even if no host, port or name was found.
  return 1;
}

}  // extern "C"
