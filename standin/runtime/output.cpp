// The output layer: a stack of output buffers between the scripts and the
// server. What leaves the bottom buffer (or is written with no buffer)
// goes out through the server's ub_write, the headers first; so with
// buffering on the headers go out when the first byte leaves the buffers,
// not at the first echo.
//
// Buffers live in engine memory: a request that ends by bailout loses
// nothing that request end does not release.
#include <ctype.h>
#include <stdlib.h>

#include <algorithm>

#include "engine_internal.h"

namespace standin {
namespace {

struct Level {
  char *data;
  size_t used;
  size_t size;
  size_t chunk;  // 0: unlimited; otherwise flushed once it holds this much
};

const int kMaxLevels = 64;
Level gLevels[kMaxLevels];
int gLevelCount = 0;

void bufferWrite(int index, const char *str, size_t len);

void passDown(int index, const char *str, size_t len) {
  if (index > 0) {
    bufferWrite(index - 1, str, len);
  } else {
    writeOut(str, len);
  }
}

// The level's content is detached before it moves on: whatever is written
// while it passes down (an error shown by a hook) lands in a fresh buffer.
void flushLevel(int index) {
  Level *l = &gLevels[index];
  if (!l->used) return;
  char *data = l->data;
  size_t used = l->used;
  l->data = nullptr;
  l->used = l->size = 0;
  passDown(index, data, used);
  efree(data);
}

void bufferWrite(int index, const char *str, size_t len) {
  Level *l = &gLevels[index];
  if (l->used + len > l->size) {
    size_t size = std::max({l->size * 2, l->used + len, static_cast<size_t>(4096)});
    l->data = static_cast<char *>(erealloc(l->data, size));
    l->size = size;
  }
  memcpy(l->data + l->used, str, len);
  l->used += len;
  if (l->chunk && l->used >= l->chunk) flushLevel(index);
}

// Takes the top level off the stack; its content stays with the caller.
char *popLevel(size_t *used) {
  Level *l = &gLevels[--gLevelCount];
  char *data = l->data;
  *used = l->used;
  l->data = nullptr;
  l->used = l->size = 0;
  return data;
}

}  // namespace

void outputRequestStartup() {
  gLevelCount = 0;
  // "output_buffering": off, on (no limit), or the size at which the
  // buffer is flushed.
  const char *v = zend_ini_string_ex("output_buffering", sizeof("output_buffering"), 0, nullptr);
  long size = 0;
  if (v && *v) size = isdigit(static_cast<unsigned char>(v[0])) ? strtol(v, nullptr, 10) : settingFlag("output_buffering");
  if (size > 0) outputStart(size > 1 ? static_cast<size_t>(size) : 0);
}

bool outputStart(size_t chunk) {
  if (gLevelCount >= kMaxLevels) return false;
  Level *l = &gLevels[gLevelCount++];
  l->data = nullptr;
  l->used = l->size = 0;
  l->chunk = chunk;
  return true;
}

int outputLevel() { return gLevelCount; }

bool outputBuffered(const char *str, size_t len) {
  if (!gLevelCount) return false;
  bufferWrite(gLevelCount - 1, str, len);
  return true;
}

bool outputGetContents(zval *into) {
  if (!gLevelCount) return false;
  Level *l = &gLevels[gLevelCount - 1];
  ZVAL_STRINGL(into, l->data ? l->data : "", static_cast<int>(l->used), 1);
  return true;
}

bool outputGetClean(zval *into) {
  if (!gLevelCount) return false;
  size_t used;
  char *data = popLevel(&used);
  ZVAL_STRINGL(into, data ? data : "", static_cast<int>(used), 1);
  if (data) efree(data);
  return true;
}

bool outputEndFlush() {
  if (!gLevelCount) return false;
  size_t used;
  char *data = popLevel(&used);
  if (used) passDown(gLevelCount, data, used);
  if (data) efree(data);
  return true;
}

void outputEndAll() {
  while (gLevelCount) outputEndFlush();
}

}  // namespace standin
