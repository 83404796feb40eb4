// `orvo-collector view RECORDING ...`: the recording as call trees, a
// summary, an HTML report and standard trace files.
#ifndef ORVO_COLLECTOR_VIEW_COMMAND_H
#define ORVO_COLLECTOR_VIEW_COMMAND_H

#include <ostream>

namespace orvo_collector {

// `argv[0]` is "view". Returns the exit status: 0 done, 1 a file could not
// be read or written, 2 bad arguments or no such request.
int runView(int argc, char **argv, std::ostream &out, std::ostream &err);

}  // namespace orvo_collector

#endif
