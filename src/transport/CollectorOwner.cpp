#include "transport/CollectorOwner.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "engine/orvo_php_agent_globals.h"

namespace {

// The kernel's TCP socket tables; a table that cannot be read (no IPv6 on
// the host) is passed over.
const char *const kSocketTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
// A table larger than this (a host with hundreds of thousands of sockets)
// is read only this far.
const size_t kLongestTable = 64u << 20;
const char kTimeWait[] = "06";

struct Span {
  const char *begin;
  size_t length;
  bool is(const char *text) const { return length == strlen(text) && memcmp(begin, text, length) == 0; }
};

// The next run of characters that are not blanks, from *at up to `end`.
bool nextField(const char *&at, const char *end, Span *field) {
  while (at < end && (*at == ' ' || *at == '\t')) ++at;
  const char *start = at;
  while (at < end && *at != ' ' && *at != '\t') ++at;
  field->begin = start;
  field->length = static_cast<size_t>(at - start);
  return field->length > 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Exactly `length` hex digits (1..8) as a number.
bool parseHex(const char *text, size_t length, uint32_t *value) {
  if (length == 0 || length > 8) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    const int d = hexDigit(text[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

// "ADDRESS:PORT" as the tables print it: the address as the 32-bit words
// of its bytes in memory (one for IPv4, four for IPv6), each in hex, the
// port in hex. An IPv6 address counts only when it is IPv4-mapped.
bool parseEnd(const Span &field, TcpEnd *end) {
  const char *colon = static_cast<const char *>(memchr(field.begin, ':', field.length));
  if (colon == nullptr) return false;
  const size_t addressLength = static_cast<size_t>(colon - field.begin);
  const size_t portLength = field.length - addressLength - 1;
  uint32_t port = 0;
  if (portLength > 4 || !parseHex(colon + 1, portLength, &port)) return false;
  uint32_t words[4];
  if (addressLength == 8) {
    if (!parseHex(field.begin, 8, &words[0])) return false;
    end->address = words[0];
  } else if (addressLength == 32) {
    for (int i = 0; i < 4; ++i)
      if (!parseHex(field.begin + 8 * i, 8, &words[i])) return false;
    if (words[0] != 0 || words[1] != 0 || words[2] != htonl(0xFFFFu)) return false;
    end->address = words[3];
  } else {
    return false;
  }
  end->port = static_cast<uint16_t>(port);
  return true;
}

bool parseUid(const Span &field, unsigned long *uid) {
  if (field.length == 0 || field.length > 10) return false;
  unsigned long long v = 0;
  for (size_t i = 0; i < field.length; ++i) {
    if (field.begin[i] < '0' || field.begin[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(field.begin[i] - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *uid = static_cast<unsigned long>(v);
  return true;
}

bool sameEnd(const TcpEnd &a, const TcpEnd &b) { return a.address == b.address && a.port == b.port; }

// One line: "sl: local remote st tx:rx tr:when retrnsmt uid ...".
bool lineOwner(const char *at, const char *end, const TcpEnd &local, const TcpEnd &remote,
               unsigned long *uid) {
  Span fields[8];
  for (Span &f : fields)
    if (!nextField(at, end, &f)) return false;
  if (fields[0].begin[fields[0].length - 1] != ':') return false;  // the heading, or not a socket
  TcpEnd l, r;
  if (!parseEnd(fields[1], &l) || !parseEnd(fields[2], &r)) return false;
  if (!sameEnd(l, local) || !sameEnd(r, remote)) return false;
  if (fields[3].is(kTimeWait)) return false;
  return parseUid(fields[7], uid);
}

bool readTable(const char *path, std::string *text) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[16384];
  while (text->size() < kLongestTable) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool endOf(int fd, bool peer, TcpEnd *end) {
  struct sockaddr_in sin;
  socklen_t length = sizeof(sin);
  const int rc = peer ? getpeername(fd, reinterpret_cast<struct sockaddr *>(&sin), &length)
                      : getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &length);
  if (rc != 0 || sin.sin_family != AF_INET) return false;
  end->address = sin.sin_addr.s_addr;
  end->port = ntohs(sin.sin_port);
  return true;
}

}  // namespace

bool findSocketOwner(const char *table, size_t length, const TcpEnd &local, const TcpEnd &remote,
                     unsigned long *uid) {
  const char *at = table;
  const char *const end = table + length;
  while (at < end) {
    const char *newline = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
    const char *lineEnd = newline != nullptr ? newline : end;
    if (lineOwner(at, lineEnd, local, remote, uid)) return true;
    at = newline != nullptr ? newline + 1 : end;
  }
  return false;
}

bool userIdOf(const char *name, unsigned long *uid) {
  if (name == nullptr || *name == '\0') return false;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<size_t>(size));
  struct passwd entry;
  struct passwd *found = nullptr;
  int rc;
  while ((rc = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (rc == 0 && found != nullptr) {
    *uid = static_cast<unsigned long>(found->pw_uid);
    return true;
  }
  const Span number = {name, strlen(name)};
  return parseUid(number, uid);
}

CollectorOwnerCheck checkCollectorOwner(int fd, unsigned long expectedUid, unsigned long *foundUid) {
  TcpEnd ours, theirs;
  if (!endOf(fd, false, &ours) || !endOf(fd, true, &theirs)) return CollectorOwnerCheck::kNotFound;
  for (const char *path : kSocketTables) {
    std::string table;
    if (!readTable(path, &table)) continue;
    // The collector's end: its local end is our remote one.
    if (findSocketOwner(table.data(), table.size(), theirs, ours, foundUid))
      return *foundUid == expectedUid ? CollectorOwnerCheck::kOwned : CollectorOwnerCheck::kOtherOwner;
  }
  return CollectorOwnerCheck::kNotFound;
}

extern "C" int orvoPhpAgentSetCollectorUser(const char *name) {
  OrvoPhpAgentGlobals &g = orvo_php_agent_globals;
  g.collectorUser = name != nullptr && *name != '\0' ? name : nullptr;
  g.collectorUserKnown = false;
  g.collectorUserId = 0;
  if (g.collectorUser == nullptr) return 0;
  unsigned long uid = 0;
  try {
    if (!userIdOf(g.collectorUser, &uid)) return -1;
  } catch (const std::exception &) {
    return -1;  // no memory for the lookup: refused, as an unknown user
  }
  g.collectorUserId = uid;
  g.collectorUserKnown = true;
  return 0;
}
