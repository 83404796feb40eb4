// The snippet scanner on HTML cut into chunks at chosen points, written
// through a writer that may take fewer bytes than offered: the bytes that
// reach the writer are the input with the snippet inserted at most once,
// right after a "<head>" or right before a "<body>", every call reports
// its whole chunk as written, and the search limit is respected.
//
// Input: 2 bytes search limit, 1 byte the writer's largest take (0 for no
// limit), 1 byte the number of cuts n (mod 16), 2n bytes chunk lengths,
// then the page.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "browser/SnippetScanner.h"

namespace {

const std::string kSnippet = "<script type=\"text/javascript\">/*orvo*/</script>";

std::string gWritten;
size_t gTakeAtMost = 0;

int writer(const char *bytes, unsigned int length) {
  size_t take = length;
  if (gTakeAtMost != 0 && take > gTakeAtMost) take = gTakeAtMost;
  gWritten.append(bytes, take);
  return static_cast<int>(take);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  browser::SnippetConfig config;
  config.snippet = kSnippet.data();
  config.snippetLength = kSnippet.size();
  config.maxSearchingLength = static_cast<uint16_t>(data[0] | (data[1] << 8));
  gTakeAtMost = data[2];
  const size_t cuts = data[3] % 16;
  size_t at = 4;
  std::vector<size_t> lengths;
  for (size_t i = 0; i < cuts && at + 2 <= size; ++i, at += 2)
    lengths.push_back(static_cast<size_t>(data[at] | (data[at + 1] << 8)));
  const std::string page(reinterpret_cast<const char *>(data) + at, size - at);

  std::vector<std::string> chunks;
  size_t offset = 0;
  for (size_t length : lengths) {
    length = std::min(length, page.size() - offset);
    chunks.push_back(page.substr(offset, length));
    offset += length;
  }
  chunks.push_back(page.substr(offset));

  gWritten.clear();
  browser::ResponseScan scan;
  char *injected = nullptr;
  long insertedAt = -1;
  offset = 0;
  for (const std::string &chunk : chunks) {
    const bool before = scan.injected;
    const uint32_t countedBefore = scan.scannedLength;
    browser::ChunkScan found;
    const int written = browser::writeResponseChunk(config, &scan, &injected, writer, chunk.data(),
                                                    chunk.size(), &found);
    if (written != static_cast<int>(chunk.size())) abort();
    if (found.examined && (chunk.size() < browser::kShortestScannedChunk ||
                           chunk.size() > browser::kLongestScannedChunk))
      abort();
    if (scan.injected && !before) {
      // The tag starts within what was left of the search limit.
      if (static_cast<size_t>(found.tagAt) >= config.maxSearchingLength - countedBefore) abort();
      insertedAt = static_cast<long>(offset + found.insertAt);
    }
    offset += chunk.size();
  }
  free(injected);

  std::string expected = page;
  if (insertedAt >= 0) {
    const size_t p = static_cast<size_t>(insertedAt);
    const bool afterHead = p >= 6 && page.compare(p - 6, 6, "<head>") == 0;
    const bool beforeBody = page.compare(p, 6, "<body>") == 0;
    if (!afterHead && !beforeBody) abort();
    expected.insert(p, kSnippet);
  }
  if (gWritten != expected) abort();
  return 0;
}
