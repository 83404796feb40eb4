// Running standin-php with the probe against a real collector: the ini
// lines that load the probe, the command connection's readiness, and a
// batch scenario run until the requests it is about are recorded.
#ifndef ORVO_TESTS_COMMON_PROBE_RUN_H
#define ORVO_TESTS_COMMON_PROBE_RUN_H

#include <chrono>
#include <string>
#include <vector>

#include "common/CollectorProcess.h"
#include "common/ProbeSegments.h"
#include "common/TestSupport.h"

namespace orvo_test {

// Every occurrence of `from` in `text` replaced by `to`.
void replaceAll(std::string *text, const std::string &from, const std::string &to);

// The ini lines that load the probe, with its log in `logDir` at the most
// detailed level, reporting to the collector at `collectorPort`.
std::string probeIniLines(const std::string &logDir, int collectorPort);

// The probe answers a "speak" written to the collector within `wait`. The
// answer comes from the command thread's read loop, which starts only once
// the socket is published in the shared segment, and commands are handled
// in order: any command written before has taken effect.
bool commandRoundTrip(CollectorProcess &collector, std::chrono::milliseconds wait);

// The probe's command connection is open and answers.
bool commandConnectionUp(CollectorProcess &collector, std::chrono::milliseconds wait);

// Runs a batch scenario with `ini` against the collector. "DIR/" in `app`
// names the run's directory: its first requests wait for DIR/ready, made
// once the command connection is up; its last request in each worker waits
// for DIR/done, made once the requests at `urls` are recorded, so that
// every worker stays until its events are out. True when all went so and
// the run ended with 0.
bool runTracedBatch(const TempDir &dir, SegmentCleanup &segments, CollectorProcess &collector,
                    std::string app, const std::string &ini, const std::vector<std::string> &urls,
                    std::chrono::milliseconds wait);

}  // namespace orvo_test

#endif
