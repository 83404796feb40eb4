// The patterns that read connection details out of PDO data source names
// and OCI8 connection strings, compiled once when the module is loaded, and
// the one search helper the parsers use.
//
// Perl syntax as Boost.Regex reads it, case-sensitive, no flags. Each search
// finds the first match anywhere in the text; "^" and "$" anchor at the
// start and end of the whole text (never at an embedded line break), so the
// driver pattern matches only at the very start.
#ifndef ORVO_BACKEND_REGEX_UTILS_H
#define ORVO_BACKEND_REGEX_UTILS_H

#include <boost/regex.hpp>

// PDO: the driver name (whole match), then host, port and database name
// (group 2 of each).
extern const boost::regex pdo_dbtype_regex;
extern const boost::regex pdo_host_regex;
extern const boost::regex pdo_port_regex;
extern const boost::regex pdo_dbname_regex;

// OCI8 connect descriptors, "(DESCRIPTION=...(HOST=db)(PORT=1521)...)":
// group 1 of each.
extern const boost::regex oci_host_regex;
extern const boost::regex oci_port_regex;
extern const boost::regex oci_sidname_regex;
extern const boost::regex oci_servicename_regex;

// OCI8 easy-connect strings, "[//]host[:port][/service]": group 1 of each.
extern const boost::regex oci_easyconnect_host_regex;
extern const boost::regex oci_easyconnect_port_regex;
extern const boost::regex oci_easyconnect_service_regex;

// A malloc'd copy of group `group` of the first match of `pattern` in
// `text`, or NULL when the text is NULL, nothing matches or the group is
// empty. Never throws: a failed search (a pattern that did not compile, a
// match too complex for the library) is reported and counts as no match.
char *regexSearchGroupCopy(const boost::regex &pattern, const char *text, int group);

#endif
