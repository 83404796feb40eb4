// The gate every log write and every change to the log set-up passes.
//
// Two things must never happen to the locks inside the log system (the
// single-process logger's file lock, the sinks' and the core's locks):
//
// - a long jump out of the section that holds them: the engine's time-out
//   leaves the interpreter's thread by a long jump out of a signal handler,
//   and an abandoned lock would stall or stop every later line. Inside the
//   gate the asynchronous signals are blocked; a pending one arrives when
//   the gate is left, after every lock has been released.
// - a fork while another thread holds them: the child would inherit them
//   held by a thread it does not have. The gate is one lock, taken by a
//   fork handler before the fork and made free again on both sides after
//   it, so no write is ever in progress across a fork.
//
// A write waits for the gate only as long as another thread takes to write
// one line. The gate is not recursive: nothing inside it logs.
#ifndef ORVO_SUPPORT_LOG_GATE_H
#define ORVO_SUPPORT_LOG_GATE_H

#include <boost/log/sinks/sink.hpp>
#include <boost/shared_ptr.hpp>

#include "support/ThreadSignals.h"

class LogGate {
 public:
  LogGate();
  ~LogGate();
  LogGate(const LogGate &) = delete;
  LogGate &operator=(const LogGate &) = delete;

 private:
  // Blocked before the gate is taken, unblocked after it is released.
  AsyncSignalsBlockedScope signals;
};

// Registers the fork handlers of the gate, once per process image; called
// by every set-up of a logger. The module that holds the handlers is then
// kept in memory for good: a handler pointing into unmapped code would
// crash every later fork.
void installLogForkHandlers();

// The log system's sinks are kept per process. A sink made by the parent
// reaches a forked child with the core; the child sets it aside when it
// sets up its own file: removed from the core, never flushed, closed or
// rotated (its file and its rotation belong to the parent), and kept
// referenced so that no destructor touches it at the child's exit.
// Both run inside the gate.
void addSinkOfThisProcess(const boost::shared_ptr<boost::log::sinks::sink> &sink);
void setAsideInheritedSinks();
// True once this process has set up a sink of its own. Until then a line
// has nowhere to go: not to the parent's sinks, and not to the log
// system's default console output, which would mix it into the server's.
bool hasSinkOfThisProcess();

#endif
