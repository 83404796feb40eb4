#include "browser/SnippetInjection.h"

#include "browser/SnippetScanner.h"
#include "engine/orvo_php_agent_globals.h"
#include "support/Log.h"
#include "tracing/TimeoutDeferral.h"

namespace {

OrvoPhpAgentGlobals &g = orvo_php_agent_globals;

// Stands in for the server's writer when none was saved: takes everything.
int takeAll(const char *, unsigned int length) { return static_cast<int>(length); }

// A chunk passed on unchanged: one call when the writer takes it all, as
// it nearly always does; the rest of a short write is continued.
inline int passOn(browser::ChunkWriter writer, const char *str, unsigned int strLength) {
  const int taken = writer(str, strLength);
  if (taken <= 0 || static_cast<unsigned int>(taken) >= strLength) return taken;
  const int rest = browser::writeAllBytes(writer, str + taken, strLength - taken, 0, 0);
  return rest > 0 ? taken + rest : taken;
}

}  // namespace

int orvoPhpAgentUBWrite(const char *str, unsigned int strLength) {
  OrvoPhpAgentUbWriteFn saved = g.originalUbWrite;
  browser::ChunkWriter writer = saved != nullptr ? saved : takeAll;
  // The cheap tests first: this runs for every chunk of every response.
  if (g.commandConnStatus != 0 || !g.injectSnippet || g.snippetInjected ||
      strLength < browser::kShortestScannedChunk || strLength > browser::kLongestScannedChunk ||
      g.scannedLength >= g.maxSearchingLength)
    return passOn(writer, str, strLength);

  // Not left half-way by the engine's time-out (see ModuleLifecycle).
  TimeoutHold noJumps;
  browser::SnippetConfig config;
  config.snippet = g.snippet;
  config.snippetLength = g.snippetLength;
  config.maxSearchingLength = g.maxSearchingLength;
  browser::ResponseScan scan;
  scan.scannedLength = g.scannedLength;
  browser::ChunkScan found;
  const int written =
      browser::writeResponseChunk(config, &scan, &g.injectedOutput, writer, str, strLength, &found);
  g.scannedLength = scan.scannedLength;
  g.snippetInjected = scan.injected;

  if (!logDebugEnabled()) return written;
  const char *label = orvoPhpAgentThreadName;
  logDebug(label, "Search length is %d", static_cast<int>(found.searchLength));
  if (found.tagAt >= 0) {
    if (found.head)
      logDebug(label, "head : pointer is %d", static_cast<int>(found.tagAt));
    else
      logDebug(label, "body : pointer is %d", static_cast<int>(found.tagAt));
  }
  if (scan.injected)
    logDebug(label, "Response written length is %zu and total length parsed %d",
             static_cast<size_t>(strLength) + g.snippetLength, static_cast<int>(g.scannedLength));
  return written;
}
