// The engine-free part of snippet injection: where in a chunk of a
// qualifying response the snippet goes, the buffer that carries it, and a
// write that hands every byte to the server's writer.
//
// A response is scanned chunk by chunk; what the scan needs to remember
// between chunks (whether the snippet went in, how many bytes were counted)
// is the caller's, so that the hook can keep it in the global record and
// tests and fuzzers in their own variables.
#ifndef ORVO_BROWSER_SNIPPET_SCANNER_H
#define ORVO_BROWSER_SNIPPET_SCANNER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A new buffer of outputLength + snippetLength bytes and a NUL: the first
// `position` bytes of the output, the snippet, the rest of the output.
// NULL when there is no memory (or position lies beyond the output).
char *strInsert(const char *output, size_t outputLength, const char *snippet, size_t snippetLength,
                size_t position);

#ifdef __cplusplus
}

namespace browser {

// Chunks shorter than this, or longer than the longest, are never scanned:
// a tiny chunk cannot hold a useful tag, a huge one is a download.
constexpr size_t kShortestScannedChunk = 6;
constexpr size_t kLongestScannedChunk = 499999;
constexpr size_t kTagLength = 6;  // "<head>" and "<body>"

// Per response, reset at request end.
struct ResponseScan {
  bool injected = false;
  uint32_t scannedLength = 0;
};

// What the scan of one chunk found.
struct ChunkScan {
  bool examined = false;    // the chunk counted against the search limit
  size_t searchLength = 0;  // start positions looked at
  long tagAt = -1;          // where the tag starts, -1 for none
  bool head = false;        // the tag is "<head>" (else "<body>")
  size_t insertAt = 0;      // where the snippet goes, when tagAt >= 0
};

// Scans one chunk of a response that qualifies and has no snippet yet
// (the caller checks those). Looks only at the first bytes of the
// response, up to maxSearchingLength in all, for "<head>" (the snippet goes
// after it) or else "<body>" (before it), exact lower case; a tag cut in
// two by a chunk boundary is not found. Advances scan->scannedLength by the
// whole chunk when the chunk is examined; never sets scan->injected.
ChunkScan scanChunk(const char *chunk, size_t length, uint16_t maxSearchingLength,
                    ResponseScan *scan);

// The server's writer, as the engine calls it.
typedef int (*ChunkWriter)(const char *bytes, unsigned int length);

// Hands `length` bytes to `writer`, continuing after a short write, until
// every byte is taken or the writer takes nothing (0 or a negative result:
// the client is gone). `snippetAt`/`snippetLength` mark bytes the probe
// added (0 length for none); they are not the application's and are never
// counted. Returns the number of the application's bytes the writer took,
// or the writer's own result when it took nothing at all.
int writeAllBytes(ChunkWriter writer, const char *bytes, size_t length, size_t snippetAt,
                  size_t snippetLength);

// The snippet and the search limit, as configured.
struct SnippetConfig {
  const char *snippet = nullptr;
  size_t snippetLength = 0;
  uint16_t maxSearchingLength = 0;
};

// One chunk of a qualifying response on its way to the writer: scanned
// while the response has no snippet, the snippet put in where a tag was
// found (in a new buffer, which replaces *injectedOutput and is released
// by the caller, at request end), then every byte written (writeAllBytes).
// Without memory for the buffer the chunk goes out as it was. *found says
// what the scan did, for the caller's log lines. Returns what
// writeAllBytes returns.
int writeResponseChunk(const SnippetConfig &config, ResponseScan *scan, char **injectedOutput,
                       ChunkWriter writer, const char *chunk, size_t length, ChunkScan *found);

}  // namespace browser

#endif

#endif
