// The command connection's texts, without the engine or a socket: the
// opening message the probe announces itself with, and what one command
// line from the collector asks for.
#ifndef ORVO_TRANSPORT_COMMAND_PROTOCOL_H
#define ORVO_TRANSPORT_COMMAND_PROTOCOL_H

#include <stddef.h>

#include <string>

enum class CollectorCommand {
  kIgnore,         // an empty line
  kPause,
  kContinue,
  kSpeak,
  kFilter,         // configuration: add to the blacklist
  kReset,          // configuration: empty the blacklist
  kOtherConfig,    // configuration with another "cmd" value: only logged
  kUnknownConfig,  // a configuration line whose fixed positions do not fit
  kUnknown,
  kRefused,        // a line holding a NUL byte
};

// Commands are compared byte for byte (no trimming: a trailing blank or a
// carriage return makes a line unknown). Configuration lines are told
// apart by fixed character positions, as the collector writes them
// without blanks: "cmd" at 16..18, its value at 22..24.
CollectorCommand classifyCollectorCommand(const char *line);
// The same for a line of `length` bytes as it came from the socket: one
// holding a NUL byte is refused whole, since whatever follows the NUL
// would go unseen by every check that reads the line as text.
CollectorCommand classifyCollectorCommand(const char *line, size_t length);

// The number of bytes of `text` that hold at most `maxCharacters` UTF-8
// characters, never ending inside a character.
size_t utf8PrefixLength(const char *text, size_t maxCharacters);

struct CommandConnOpening {
  unsigned instanceId = 0;       // the main process's id
  const char *program = "?";     // the executable's path
  const char *appName = "";      // cut to 30 characters
  const char *hostName = "";
  const char *containerId = nullptr;  // none: the key is left out
};

// The "commandConn" line, newline included, every text value escaped so
// that the line stays valid JSON whatever the values hold.
std::string commandConnOpeningMessage(const CommandConnOpening &values);

#endif
