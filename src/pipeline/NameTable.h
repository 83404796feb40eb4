// Names kept for the process's life: one copy of each distinct text,
// interned, so that queued events may point to a name instead of copying it
// however long they wait for the write thread.
//
// Each name is kept twice, side by side: as given (for look-ups and the
// hooks) and as it goes into a JSON string (escaped, ill-formed UTF-8
// replaced), so that the write thread copies it into a line as it is.
//
// Interning runs on the interpreter's thread only; the write thread reads
// the texts, which never change once made.
#ifndef ORVO_PIPELINE_NAME_TABLE_H
#define ORVO_PIPELINE_NAME_TABLE_H

#include <stddef.h>
#include <stdint.h>

// The most bytes of names the table keeps, and the most names. Beyond them
// nothing more is interned (names then travel in full records of their own).
const size_t kNameTableMaxBytes = 16u << 20;
const size_t kNameTableMaxNames = 1u << 20;

// The interned copy of `text` (`length` bytes, not necessarily terminated):
// NUL-terminated, valid until orvoPhpAgentNameTableRelease. Null when the
// table is full or memory is short.
const char *orvoPhpAgentInternName(const char *text, size_t length);
// The JSON form of an interned name (`name` as orvoPhpAgentInternName gave
// it): the escaped text without quotes, and its length in `*length`.
const char *orvoPhpAgentInternedJson(const char *name, size_t nameLength, size_t *length);
// The length of an interned name's text.
size_t orvoPhpAgentInternedLength(const char *name);
// Frees every name. Only once nothing can read them any more (the write
// thread has ended and the queue is gone).
void orvoPhpAgentNameTableRelease();
// Names and bytes held.
size_t orvoPhpAgentNameTableCount();
size_t orvoPhpAgentNameTableBytes();

#endif
