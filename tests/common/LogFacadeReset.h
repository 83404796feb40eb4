// Puts the log facade back to its state at load: disabled, threshold info,
// no sinks on the log core, channel "<unset>". For tests that set up several
// loggers in one process; the module itself has no way back.
#ifndef ORVO_TESTS_COMMON_LOG_FACADE_RESET_H
#define ORVO_TESTS_COMMON_LOG_FACADE_RESET_H

void resetLogFacadeForTesting();

#endif
