/*
 * Finds where a response chunk takes the snippet, builds the buffer that carries it, and writes
 * every byte to the server's writer. writeResponseChunk ties these together. While the caller's
 * ResponseScan records no snippet, scanChunk looks for a tag and counts the chunk. strInsert then
 * copies the chunk with the snippet at the chosen offset. writeAllBytes writes the result and is
 * told where the snippet sits, so its return counts only the application's bytes.
 */
#include "browser/SnippetScanner.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

char *strInsert(const char *output, size_t outputLength, const char *snippet, size_t snippetLength,
                size_t position) {
  if (position > outputLength) return nullptr;
  char *buffer = static_cast<char *>(malloc(outputLength + snippetLength + 1));
  if (buffer == nullptr) return nullptr;
  memcpy(buffer, output, position);
  memcpy(buffer + position, snippet, snippetLength);
  memcpy(buffer + position + snippetLength, output + position, outputLength - position);
  buffer[outputLength + snippetLength] = '\0';
  return buffer;
}

namespace browser {

namespace {

const char kHead[] = "<head>";
const char kBody[] = "<body>";

}  // namespace

ChunkScan scanChunk(const char *chunk, size_t length, uint16_t maxSearchingLength,
                    ResponseScan *scan) {
  ChunkScan result;
  if (length < kShortestScannedChunk || length > kLongestScannedChunk ||
      scan->scannedLength >= maxSearchingLength)
    return result;
  result.examined = true;
  // Example: with a limit of 100, 90 already counted and a 20-byte chunk, rest is 10, so
  // searchLength is 10. With only 3 left it would be 0: nothing is looked at, though the chunk is
  // still counted below.
  const size_t rest = maxSearchingLength - scan->scannedLength;
  if (length > rest)
    result.searchLength = rest < kShortestScannedChunk ? 0 : rest;
  else
    result.searchLength = length;
  // Counted whole: once the limit is reached the response is left alone.
  const uint64_t counted = static_cast<uint64_t>(scan->scannedLength) + length;
  scan->scannedLength = counted > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(counted);

  // A tag must lie wholly inside the chunk; it may end past the search
  // length, as long as it starts before it. The first tag wins: "<body>"
  // is looked for only before the first "<head>".
  const size_t lastStart = length - kTagLength;
  // For a 20-byte chunk lastStart is 14, so a searchLength of 10 gives 10 starts and a window of
  // 15: a tag starting at 9 still fits whole. An 8-byte chunk gives 3 starts and a window of 8.
  const size_t starts = result.searchLength <= lastStart ? result.searchLength : lastStart + 1;
  if (starts == 0) return result;
  const size_t window = starts - 1 + kTagLength;
  const char *head = static_cast<const char *>(memmem(chunk, window, kHead, kTagLength));
  // With "<head>" at 10, bodyWindow is 15, so "<body>" is found only if it starts at 9 or earlier,
  // before the head tag.
  const size_t bodyWindow = head ? static_cast<size_t>(head - chunk) + kTagLength - 1 : window;
  const char *body = static_cast<const char *>(memmem(chunk, bodyWindow, kBody, kTagLength));
  if (body != nullptr) {
    result.tagAt = body - chunk;
    result.insertAt = static_cast<size_t>(result.tagAt);
  } else if (head != nullptr) {
    result.tagAt = head - chunk;
    result.head = true;
    result.insertAt = static_cast<size_t>(result.tagAt) + kTagLength;
  }
  return result;
}

int writeAllBytes(ChunkWriter writer, const char *bytes, size_t length, size_t snippetAt,
                  size_t snippetLength) {
  size_t done = 0;
  int last = 0;
  while (done < length) {
    size_t piece = length - done;
    // Pieces are capped so that each fits the writer's unsigned length and its int result.
    if (piece > UINT_MAX / 2) piece = UINT_MAX / 2;
    last = writer(bytes + done, static_cast<unsigned int>(piece));
    if (last <= 0) break;
    // A writer reporting more than it was given counts as having taken the whole piece.
    done += static_cast<size_t>(last) < piece ? static_cast<size_t>(last) : piece;
  }
  if (done == 0 && length != 0) return last;
  // The application's bytes among those taken: the added ones do not count.
  size_t own = done;
  if (snippetLength != 0 && done > snippetAt)
    own = done >= snippetAt + snippetLength ? done - snippetLength : snippetAt;
  return own > INT_MAX ? INT_MAX : static_cast<int>(own);
}

int writeResponseChunk(const SnippetConfig &config, ResponseScan *scan, char **injectedOutput,
                       ChunkWriter writer, const char *chunk, size_t length, ChunkScan *found) {
  *found = ChunkScan();
  if (!scan->injected && config.snippet != nullptr)
    *found = scanChunk(chunk, length, config.maxSearchingLength, scan);
  if (found->tagAt >= 0) {
    char *injected =
        strInsert(chunk, length, config.snippet, config.snippetLength, found->insertAt);
    if (injected != nullptr) {
      // The previous buffer is released here, so at most one is held at a time.
      free(*injectedOutput);
      *injectedOutput = injected;
      scan->injected = true;
      return writeAllBytes(writer, injected, length + config.snippetLength, found->insertAt,
                           config.snippetLength);
    }
  }
  // When the copy failed, scan->injected stays false, so a later chunk still under the limit is
  // scanned again.
  return writeAllBytes(writer, chunk, length, 0, 0);
}

}  // namespace browser
