// The state that every process of one server family shares with its main
// process: whether the command connection is up, whether the collector has
// paused reporting, how many main processes are alive and how far the
// hand-over of the main role has got. It lives in a small named shared
// memory segment made by the main process at module start; in
// process-manager mode a named mailbox next to it (the "message queue")
// carries the one hand-over message.
//
// The main process creates both owner-only and exclusively (OwnedShm.h)
// and keeps them mapped for its life; every process forked from it (the
// workers, the hand-over candidate) uses the inherited mapping and never
// opens them by name. A segment whose name was removed reads as gone. The
// segment's reader-writer lock is never held across a sleep, and never
// waited for without limit; the mailbox is one word, used without a lock.
//
// The class throws what Boost.Interprocess throws; the C-linkage functions
// below catch everything, write the failure to the log and to standard
// error, and return the documented failure value.
#ifndef ORVO_IPC_SHARED_DATA_H
#define ORVO_IPC_SHARED_DATA_H

#include <stdint.h>
#include <sys/types.h>

#include "engine/orvo_php_agent_globals.h"

// Formats of the per-family names (filled with the main process id) and the
// name of the lock inside the segment.
static const char kSharedDataShmSegmentName[] = "APMPhpSharedDataSHMSeg_%05u";
static const char kSharedDataShmMutexName[] = "APMSharedSHMMutex";
static const char kSharedMessageQueueName[] = "APMPhpMessageQueue_%05u";

#ifdef __cplusplus
extern "C" {
#endif

// The one record in the segment. The paused flag and the socket are single
// 32-bit words written by the main process's command thread and read
// without the lock; the count and the hand-over status change under the
// segment's lock.
typedef struct OrvoPhpAgentShmData {
  int32_t commandConnPaused;  // 1 after "pause", 0 after "continue"
  int32_t commandConnFd;      // the command socket, -1 while not connected
  int32_t connectionCount;    // live main processes of the family
  int32_t status;  // hand-over: 0 none, 1 candidate waits, 2 done, -1 failed
} OrvoPhpAgentShmData;

#ifdef __cplusplus
}  // extern "C"

class SharedData {
 public:
  SharedData();
  // The creating process (manager flag set) removes the segment and the
  // queue whose names are recorded; any other process removes nothing.
  ~SharedData();

  SharedData(const SharedData &) = delete;
  SharedData &operator=(const SharedData &) = delete;

  // Replaces any segment of the same name by a fresh one (paused 0, socket
  // -1, count 0, status 0), owner-only, mapped for the life of the process,
  // and makes this object its manager. A name held by someone else is not
  // adopted: the segment gets a fresh name instead.
  void initSharedMemory();
  void deleteSharedMemory();

  // Single words, read and written without the segment's lock.
  int getCommandConnPaused();
  void setCommandConnPaused(int paused);
  int getCommandConnFd();
  void setCommandConnFd(int fd);

  void incrementConnectionCount();
  void decrementConnectionCount();
  int getConnectionCount();
  // Stores the hand-over status; 2 (handed over) also counts the new main
  // process.
  void updateStatus(const char *threadLabel, int status);
  // Claims the hand-over candidate role for this process when nobody holds
  // it (status 0 becomes 1, forkThreadOwner 1). Runs in a freshly forked
  // child: it writes nothing but standard error, and never throws.
  bool initializeThreadForFCGI();

  // Sets commandConnStatus of this process from the segment: 1 without a
  // command connection, 2 paused, 0 live. When the segment cannot be read
  // the failure is written (thinned out) and the status becomes 1; returns
  // false then.
  bool refresh();

  // Replaces any queue of the same name by an empty one, owner-only and
  // mapped for the life of the process. An interprocess failure is written
  // ("Message Queue error") and gives false; other failures are thrown.
  bool initMessageQueue();
  void deleteMessageQueue();
  // The hand-over message (the int 1). Both write their own failures and
  // never throw; neither waits for a lock.
  bool sendMessageIPC(const char *threadLabel);
  // Waits up to 30 one-second tries for the message. On the message 1 this
  // process becomes the main process (mainPid, mainSid) and the status 2;
  // anything else leaves the status -1.
  bool receiveMessageIPC(const char *threadLabel);

  void setSharedMemoryManager(bool manager) { sharedMemoryManager = manager; }
  bool isSharedMemoryManager() const { return sharedMemoryManager; }

 private:
  bool sharedMemoryManager;
};

extern "C" {
#endif

// Lifetime of the object in the global state record (`sharedData`).
void initSharedData(const char *threadLabel);
// Creates the segment; 0, or -1 when it could not be made (written).
int initSharedDataSharedMemory(const char *threadLabel);
void deleteSharedData(const char *threadLabel);
void setSharedDataManager(const char *threadLabel, int manager);

// Request start: commandConnStatus from the segment. 0, or -1 when the
// segment or the object is missing; commandConnStatus is 1 then.
int refreshSharedData(void);

int getCommandConnPaused(const char *threadLabel);
// 0, or -1 when the flag could not be written (written to the log).
int setCommandConnPaused(const char *threadLabel, int paused);
int getCommandConnFd(const char *threadLabel);
// 0, or -1 when the socket could not be written (written to the log).
int setCommandConnFd(const char *threadLabel, int fd);

void incrementConnectionCount(void);
void decrementConnectionCount(void);
// -1 when there is no object or the segment cannot be read.
int getConnectionCount(void);

// Polls the hand-over status up to 30 times, half a second apart, and
// returns the first non-zero value; 0 when it stays 0 or cannot be read.
int getStatus(const char *threadLabel);
bool initializeThreadForFCGI(void);
// Waits up to five seconds for the count of main processes to read 1.
void waitForChildProcessSync(const char *threadLabel);

// 0, or -1 when the queue could not be made (written).
int initSharedMessageQueue(const char *threadLabel);
bool sendMessageIPC(const char *threadLabel);
bool receiveMessageIPC(const char *threadLabel);
void destroyMessageQueueIPC(const char *threadLabel);

void setSharedDataMemorySegmentName(const char *name);
void setSharedMessageQueueName(const char *name);

// Module start: formats the segment's and the queue's names with the main
// process id into their static buffers and records them.
void orvoPhpAgentFormatSharedNames(pid_t mainPid);

#ifdef __cplusplus
}
#endif

#endif
