// The blacklist segment: a shared memory segment through which the main
// process hands newly blacklisted names to its workers.
//
// It holds an append-only list of names, in the order they were added since
// the last reset, and a reader-writer lock. The main process appends and
// resets under the lock held exclusively; each worker's synchronisation
// thread reads under it shared, about twice a second, and copies the names
// it has not seen yet into its own set (or clears the set when the list has
// become shorter than it). Lock order everywhere: the segment lock, then
// the set's own lock. No wait for the segment lock is unbounded.
//
// The main process creates the segment at module start, owner-only and
// exclusively (OwnedShm.h), and keeps it mapped; workers are forked later
// and use that mapping. The list is read as untrusted: its length, its
// buffer and every entry must lie inside the mapping, or the pass is
// refused (and logged, thinned out) without touching the set.
#ifndef ORVO_IPC_BLACKLIST_SEGMENT_H
#define ORVO_IPC_BLACKLIST_SEGMENT_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
#include <string>

class Blacklist;

// Segment name format, filled with the main process id at module start.
extern const char
    *const kSharedMemorySegmentName; // "APMPhpBlacklistSHMSeg_%05u"
extern const char *const kSharedMemoryVectorName; // "APMPhpBlacklistSHMVector"
extern const char *const kSharedMemoryMutexName;  // "APMPhpBlacklistSHMMutex"

// Free space an append must leave in the segment.
constexpr size_t kBlackListSafetyMargin = 4096;
// Base pause between two synchronisation passes, in microseconds; each
// worker adds its own jitter below kChildSyncJitter.
constexpr unsigned kChildSyncThreadSleep = 500000;
constexpr unsigned kChildSyncJitter = 250000;
// Size module start gives the segment.
constexpr size_t kBlacklistSegmentSize = 4000000;

// Removes any old segment of the recorded name and creates a fresh one of
// `size` bytes holding an empty list and the lock, owner-only; when the
// name is someone else's, under a fresh name instead. Maps it for the life
// of the process. Throws on failure.
void initBlacklistIPCEx(size_t size);
// Appends `name` to the segment unless that would leave less than the
// safety margin free, in which case the overflow count grows instead.
// Throws when the segment cannot be used; the unsuffixed form reports the
// error before passing it on.
void parentProcessBlacklistSyncEx(std::string name);
void parentProcessBlacklistSync(std::string name);
// Takes the segment lock exclusively, clears `bl` and the segment's list
// (a damaged list is started afresh). Throws when the segment or its lock
// cannot be had; `bl` is then unchanged.
void resetBlacklistSegment(Blacklist &bl);

extern "C" {
#else
typedef struct Blacklist Blacklist;
#endif

// Formats the segment name for `mainPid` into blackListSegName and records
// it with setBlacklistSharedMemoryName; returns the buffer.
const char *setBlacklistSegmentNameForPid(unsigned mainPid);
// Module start, main process (with kBlacklistSegmentSize): initBlacklistIPCEx
// with its errors reported. Returns false when the segment could not be
// made; the module goes on, and the blacklist then works inside each
// process only.
bool initBlacklistIPC(size_t size);
// Drops this process's mapping and removes the segment of the recorded
// name (and the one made in its place, if any). Module shutdown of the main
// process, when no other main process of the family is alive; nothing may
// use the segment in this process any more.
void destroyBlacklistIPC(void);
// Per-process initialisation of a worker; nothing for a null object.
void startChildProcBlacklistSyncThread(Blacklist *blacklist);
// The segment's free bytes; 0 without a usable segment.
size_t getBlacklistFreeSharedMemory(void);
// Checks the list against the mapping, then runs the allocator's
// consistency check; false without a usable segment.
bool isBlacklistIPCCreated(void);

#ifdef __cplusplus
}
#endif

#endif
