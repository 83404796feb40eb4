// The command connection: one thread per main process that connects to the
// collector, announces the process family with a "commandConn" line, reads
// one command per line and acts on it (pause, continue, speak, blacklist
// configuration), and reconnects half a second after the connection ends.
// The paused flag and the socket are published in the shared state
// segment, which every worker of the family follows.
#ifndef ORVO_TRANSPORT_COMMAND_CONNECTION_H
#define ORVO_TRANSPORT_COMMAND_CONNECTION_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int orvoPhpAgentCommandConnInitMsg(char *buffer, size_t size);
void *orvoPhpAgentCommandConnThreadMain(void *unused);
// Reads and handles lines until the connection ends: 0 at the end of the
// stream or an error, -1 when told to exit.
int orvoPhpAgentReadCommandConn(const char *label);
void orvoPhpAgentHandleCommand(const char *line, const char *label);

#ifdef __cplusplus
}
#endif

#endif
