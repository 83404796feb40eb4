// Passing the main role from the process that ran module start to a process
// forked from it (process-manager mode).
//
// A PHP-FPM server started as a daemon runs module start in a process that
// only forks the long-lived master and then shuts down. The command
// connection belongs to the main process, so the role has to move: the first
// process forked after module start claims the role of candidate in the
// shared state segment, waits on a thread of its own for the hand-over
// message that the old main process sends when it shuts down, and then
// becomes the main process and opens the command connection.
#ifndef ORVO_IPC_FORK_HANDOVER_H
#define ORVO_IPC_FORK_HANDOVER_H

#ifdef __cplusplus
extern "C" {
#endif

// Module start, main process: pins the module's code (the handler outlives
// any unload of the extension) and registers childForkCallBackfunc as the
// child-side fork handler. 0, or -1 when the handler could not be
// registered.
int orvoPhpAgentRegisterForkHandler(void);

// Runs in every child right after fork, in the forking thread: a process
// that is not yet a candidate, nor the child of one, tries to claim the role
// and, when it gets it, starts the fork callback thread.
void childForkCallBackfunc(void);

// The fork callback thread ("forkCallbackThread"): waits for the hand-over
// message and, when it comes, starts the command connection thread of the
// new main process. The argument is unused.
void *orvoPhpAgentMakeChildAsMainCheck(void *unused);

// Module shutdown of the main process: when a candidate waits (or has taken
// over), sends it the message and gives it a few seconds to count itself in.
void orvoPhpAgentHandOverMainRole(void);

// Module shutdown of a candidate: the bounded join of its fork callback
// thread; a command connection that thread started after shutdown had
// already stopped the connection's threads is stopped and joined too.
void orvoPhpAgentJoinForkCallbackThread(void);

#ifdef __cplusplus
}
#endif

#endif
