#include "browser/SnippetInjection.h"

#include <stdlib.h>

#include "browser/SnippetScanner.h"
#include "engine/orvo_php_agent_globals.h"
#include "support/Log.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

int writeOn(const char *bytes, size_t length, unsigned int ownLength, size_t snippetAt,
            size_t snippetLength) {
  OrvoPhpAgentUbWriteFn saved = g.originalUbWrite;
  if (saved == nullptr) return static_cast<int>(ownLength);
  return browser::writeAllBytes(saved, bytes, length, snippetAt, snippetLength);
}

}  // namespace

int orvoPhpAgentUBWrite(const char *str, unsigned int strLength) {
  // The cheap tests first: this runs for every chunk of every response.
  if (g.commandConnStatus != 0 || !g.injectSnippet || g.snippetInjected ||
      strLength < browser::kShortestScannedChunk || strLength > browser::kLongestScannedChunk ||
      g.scannedLength >= g.maxSearchingLength)
    return writeOn(str, strLength, strLength, 0, 0);

  browser::ResponseScan scan;
  scan.scannedLength = g.scannedLength;
  const browser::ChunkScan found = browser::scanChunk(str, strLength, g.maxSearchingLength, &scan);
  g.scannedLength = scan.scannedLength;
  const char *label = orvoPhpAgentThreadName;
  logDebug(label, "Search length is %d", static_cast<int>(found.searchLength));
  if (found.tagAt < 0 || g.snippet == nullptr)
    return writeOn(str, strLength, strLength, 0, 0);
  if (found.head)
    logDebug(label, "head : pointer is %d", static_cast<int>(found.tagAt));
  else
    logDebug(label, "body : pointer is %d", static_cast<int>(found.tagAt));

  char *injected = strInsert(str, strLength, g.snippet, g.snippetLength, found.insertAt);
  if (injected == nullptr)  // no memory: the page goes out as written
    return writeOn(str, strLength, strLength, 0, 0);
  free(g.injectedOutput);
  g.injectedOutput = injected;
  g.snippetInjected = true;
  const size_t newLength = strLength + g.snippetLength;
  logDebug(label, "Response written length is %zu and total length parsed %d", newLength,
           static_cast<int>(g.scannedLength));
  return writeOn(injected, newLength, strLength, found.insertAt, g.snippetLength);
}
