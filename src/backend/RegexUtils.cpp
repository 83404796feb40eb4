#include "backend/RegexUtils.h"

#include <stdlib.h>
#include <string.h>

#include <exception>

#include "engine/orvo_php_agent_globals.h"
#include "support/CaughtException.h"

namespace {

// The patterns are fixed and known to compile; should the library refuse one
// all the same, the module still loads: the pattern stays empty, and every
// search with it fails, is reported and finds nothing.
boost::regex compiled(const char *pattern) {
  try {
    return boost::regex(pattern, boost::regex::perl);
  } catch (...) {
    return boost::regex();
  }
}

}  // namespace

const boost::regex pdo_dbtype_regex =
    compiled("(^(mysql|sqlite|pgsql|odbc|oci|cubrid|4D|DBLIB|firebird|ibm|informix))");
const boost::regex pdo_host_regex = compiled("(host=([^;\\s]+))");
const boost::regex pdo_port_regex = compiled("(port=([^;\\s]+))");
const boost::regex pdo_dbname_regex = compiled("(dbname=([^;\\s]+))");

const boost::regex oci_host_regex = compiled("HOST\\s?=\\s?([^\\)\\s]+)");
const boost::regex oci_port_regex = compiled("PORT\\s?=\\s?([^\\)\\s]+)");
const boost::regex oci_sidname_regex = compiled("SID\\s?=\\s?([^\\)\\s]+)");
const boost::regex oci_servicename_regex = compiled("SERVICE_NAME\\s?=\\s?([^\\)\\s]+)");

const boost::regex oci_easyconnect_host_regex = compiled("^\\/?\\/?([^\\:\\/]+)");
const boost::regex oci_easyconnect_port_regex = compiled(":(\\d+)");
const boost::regex oci_easyconnect_service_regex = compiled("\\/([^\\/]+)$");

char *regexSearchGroupCopy(const boost::regex &pattern, const char *text, int group) {
  if (text == nullptr) return nullptr;
  try {
    // "^" and "$" stand for the start and the end of the whole text, not of
    // a line: a connection string is one value, whatever bytes it holds.
    boost::cmatch match;
    if (!boost::regex_search(text, match, pattern, boost::match_single_line)) return nullptr;
    if (group < 0 || static_cast<size_t>(group) >= match.size()) return nullptr;
    const boost::csub_match &found = match[group];
    if (!found.matched || found.length() <= 0) return nullptr;
    const size_t length = static_cast<size_t>(found.length());
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, found.first, length);
    copy[length] = '\0';
    return copy;
  } catch (const std::exception &e) {
    reportCaughtException(orvoPhpAgentThreadName, "could not search a connection string", e);
  } catch (...) {
    reportCaughtUnknown(orvoPhpAgentThreadName, "could not search a connection string");
  }
  return nullptr;
}
