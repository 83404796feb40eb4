// Setting up and closing this process's log file: the main process appends
// to "orvo_php_agent_<id>.log" through the single-process logger; every
// worker writes a rotating file set "orvo_php_agent_<id>-<pid>_<n>.log"
// through the log system, filtered to its own channel. Both open their
// files without following links and refuse a name that is not a regular
// file of this process's user (LogFileOpen.h); a refused file means the
// process logs nowhere.
//
// Thread rules: set-up and tear-down run on the interpreter's thread (module
// start and shutdown, the per-process initialisation) or on the command
// connection thread (hand-over of the main role), never on two threads at
// once; they may run while other threads write lines, since every step is
// taken inside the log gate (LogGate.h), as every write is. After a fork
// the child calls initFileLogger again: what it inherited (the parent's
// single-process logger, the parent's sinks) is recognised by the process
// that made it and let go without being written to, flushed or closed.
#ifndef ORVO_SUPPORT_LOG_FILES_H
#define ORVO_SUPPORT_LOG_FILES_H

#ifdef __cplusplus
extern "C" {
#endif

void initFileLogger(const char *logDir, unsigned id);
void destroyLogger(void);

#ifdef __cplusplus
}

void initFileLoggerParent(const char *logDir, int id);
void initFileLoggerChild(const char *logDir, int id);
void destroyLoggerImpl();
#endif

#endif
