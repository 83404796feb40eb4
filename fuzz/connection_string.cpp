// Connection strings on arbitrary text, read both as a PDO data source name
// and as an OCI8 connection string: the parsers never fail, every value
// they find is a non-empty piece of the text (PDO values stop at ";" and
// whitespace), a driver is a prefix of the text, every URL starts with the
// record's scheme, and the records release cleanly (the sanitizers see a
// leak, a double free or a free of a shared value).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "backend/BackendInfo.h"
#include "backend/ConnectionStrings.h"
#include "engine/orvo_php_agent_globals.h"

namespace {

char gDefaultHost[] = "dbdefault";
char gDefaultPort[] = "3306";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A found value: non-empty and part of the text.
void checkPiece(const char *value, const std::string &text) {
  if (value == nullptr) return;
  check(*value != '\0');
  check(text.find(value) != std::string::npos);
}

void checkPdoValue(char *value, const std::string &text) {
  checkPiece(value, text);
  if (value != nullptr) check(strpbrk(value, "; \t\n\v\f\r") == nullptr);
  free(value);
}

void checkUrl(const DBInfo &record) {
  char *url = constructJdbcUrl(&record);
  check((url != nullptr) == (record.host != nullptr && record.type != nullptr));
  if (url != nullptr) {
    const std::string scheme = std::string(record.type) + "://";
    check(strncmp(url, scheme.c_str(), scheme.size()) == 0);
    check(strstr(url, record.host) != nullptr);
  }
  free(url);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  strcpy(orvo_php_agent_globals.hostname, "agenthost");
  orvo_php_agent_globals.mysqlDefaultHost = gDefaultHost;
  orvo_php_agent_globals.mysqlDefaultPort = gDefaultPort;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const std::string text = bytes.substr(0, bytes.find('\0'));  // what a C text holds
  const char *s = text.c_str();

  char *driver = PDOMatchDBType(s);
  if (driver != nullptr) check(text.compare(0, strlen(driver), driver) == 0);
  checkPdoValue(PDOMatchDBHost(s), text);
  checkPdoValue(PDOMatchDBPort(s), text);
  checkPdoValue(PDOMatchDBName(s), text);

  DBInfo pdo = {};
  const int made = initPdoDBInfo(s, &pdo);
  check(made == (driver != nullptr));
  free(driver);
  if (made) {
    check(!isLocalHostName(pdo.host));
    checkUrl(pdo);
    freeDBInfo(&pdo);
  }
  check(pdo.host == nullptr && pdo.type == nullptr && pdo.port == nullptr && pdo.name == nullptr &&
        pdo.url == nullptr);

  DBInfo oci = {};
  initOciDBInfo(&oci);
  OCIParseDBInfo(s, &oci);
  if (oci.host != orvo_php_agent_globals.hostname) checkPiece(oci.host, text);
  if (oci.port != orvoOracleDefaultPort) checkPiece(oci.port, text);
  checkPiece(oci.name, text);
  replaceLocalHost(&oci);
  check(!isLocalHostName(oci.host));
  // The record caches its URL; the release takes it along.
  oci.url = constructJdbcUrl(&oci);
  check(oci.url != nullptr && strncmp(oci.url, "oracle://@", 10) == 0);
  // Parsing again over what the record now owns replaces without leaking.
  OCIParseDBInfo(s, &oci);
  freeDBInfo(&oci);
  freeDBInfo(&oci);
  return 0;
}
