// The text rules behind the host and environment identity: what a cgroup
// line, the Cloud Foundry application variable, the address list and the
// process's argument list mean. Plain functions on text, no engine and no
// global state, so that tests and fuzzers can run them on their own; the
// engine-facing side (reading the files, the settings, the log) is
// HostIdentity.h.
#ifndef ORVO_ENGINE_IDENTITY_TEXT_H
#define ORVO_ENGINE_IDENTITY_TEXT_H

#include <stddef.h>

#ifdef __cplusplus
#include <string>

extern "C" {
#endif

// A new text in which every occurrence of `pattern`, found left to right
// without overlap, is replaced by `replacement`; NULL when the pattern does
// not occur (an empty pattern never occurs) or memory runs out. The caller
// frees the result with free().
char *strReplaceAll(const char *text, const char *pattern,
                    const char *replacement);

#ifdef __cplusplus
}

// Length of a container id as the container runtime writes it.
constexpr size_t kContainerIdLength = 64;

// The container id carried by one line of /proc/self/cgroup, or "" when the
// line carries none. The id is the text after the line's last '/' (which
// must be followed by at least two characters), cut at the first newline,
// with every "docker-" and then every ".scope" removed; it counts only when
// exactly 64 characters remain. So ".../docker-<64 hex>.scope" gives the
// 64 hex digits, and a 63-character name gives nothing.
std::string containerIdFromCgroupLine(const char *line);

// What the Cloud Foundry application variable tells about this instance.
// The variable's text is searched, not parsed: a value that is missing,
// cut short or empty stays "" without affecting the other two.
struct CloudFoundryIdentity {
  std::string appId;          // "application_id":"<value>"
  std::string appName;        // "application_name":"<value>"
  std::string instanceIndex;  // "instance_index":<value>, as written
};
CloudFoundryIdentity cloudFoundryIdentityFromVcap(const char *vcapApplication);

// The address list's capacity: comma-separated dotted IPv4 addresses in at
// most this many characters (the buffer holds a few bytes more).
constexpr size_t kAddressListMaxChars = 149;
constexpr size_t kAddressListBufferSize = 152;

// Appends `dotted` to the NUL-terminated `list` (a kAddressListBufferSize
// buffer), with a "," before it when the list is not empty. Returns false,
// leaving the list as it was, when the current length plus the new text
// plus one would exceed kAddressListMaxChars: the caller stops collecting
// there rather than skipping to a shorter address.
bool appendToAddressList(char *list, const char *dotted);

// Walks the process's argument list (/proc/self/cmdline: each argument ends
// in a NUL) one byte at a time, keeping at most the first 4095 characters
// of each argument.
class CommandLineWalker {
 public:
  static constexpr size_t kArgumentBufferSize = 4096;

  // Takes the next byte. Returns true when the byte ended an argument;
  // argument() and index() then describe that argument until the next
  // call. Bytes after the last NUL never form an argument.
  bool take(char c);
  const char *argument() const { return buffer_; }
  unsigned index() const { return index_; }

 private:
  char buffer_[kArgumentBufferSize] = {};
  size_t length_ = 0;
  unsigned index_ = 0;
  unsigned next_ = 0;
};

// The process manager's daemon options: "-D" or "--daemonize" set *daemon,
// "-F" or "--nodaemonize" clear it, so the last of them on the command line
// wins. Returns true when the argument was one of them.
bool applyDaemonOption(const char *argument, bool *daemon);

#endif

#endif
