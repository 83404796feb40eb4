// A kernel socket table as the collector user check reads it, arbitrary
// bytes: the reader never reads outside the text, a uid it reports fits 32
// bits, and a well-formed line for the ends asked for, added after the
// text, is always found.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <string>

#include "transport/CollectorOwner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The ends asked for come from the first bytes, so the fuzzer can make
  // lines that match them.
  TcpEnd local = {0x0100007Fu, 5005};
  TcpEnd remote = {0x0100007Fu, 40000};
  if (size >= 12) {
    memcpy(&local.address, data, 4);
    memcpy(&local.port, data + 4, 2);
    memcpy(&remote.address, data + 6, 4);
    memcpy(&remote.port, data + 10, 2);
    data += 12;
    size -= 12;
  }
  // An exact-size copy without a terminating NUL, so that a read past the
  // end is caught.
  char *exact = static_cast<char *>(malloc(size == 0 ? 1 : size));
  if (size > 0) memcpy(exact, data, size);
  unsigned long uid = 0;
  if (findSocketOwner(exact, size, local, remote, &uid) && uid > 0xFFFFFFFFul) abort();
  free(exact);

  char line[160];
  snprintf(line, sizeof(line),
           "\n   1: %08X:%04X %08X:%04X 01 00000000:00000000 00:00000000 00000000  4242 0 0 1\n",
           local.address, local.port, remote.address, remote.port);
  const std::string withLine = std::string(reinterpret_cast<const char *>(data), size) + line;
  uid = 0;
  if (!findSocketOwner(withLine.data(), withLine.size(), local, remote, &uid)) abort();
  return 0;
}
