#include "common/ProbeRun.h"

#include <gtest/gtest.h>

#include <future>

#include "common/ProbeEvents.h"
#include "common/StandinPhpProcess.h"

namespace orvo_test {

void replaceAll(std::string *text, const std::string &from, const std::string &to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

std::string probeIniLines(const std::string &logDir, int collectorPort) {
  return "extension = " + probeModule() + "\norvo_php_agent.logdir = " + logDir +
         "\norvo_php_agent.logLevel = 1\norvo_php_agent.collectorPort = " +
         std::to_string(collectorPort) + "\n";
}

bool commandRoundTrip(CollectorProcess &collector, std::chrono::milliseconds wait) {
  const int before = countMessages(collector.lines(), "arf");
  collector.writeStdin("{\"op\":\"speak\"}\n");
  return waitFor([&] { return countMessages(collector.lines(), "arf") > before; }, wait);
}

bool commandConnectionUp(CollectorProcess &collector, std::chrono::milliseconds wait) {
  return waitFor([&] { return countMessages(collector.lines(), "commandConn") > 0; }, wait) &&
         commandRoundTrip(collector, wait);
}

bool runTracedBatch(const TempDir &dir, SegmentCleanup &segments, CollectorProcess &collector,
                    std::string app, const std::string &ini, const std::vector<std::string> &urls,
                    std::chrono::milliseconds wait) {
  writeFile(dir.file("probe.ini"), ini);
  replaceAll(&app, "DIR/", dir.path() + "/");
  writeFile(dir.file("app.json"), app);
  auto running = std::async(std::launch::async, [&] {
    return runStandinPhp(dir.path(), dir.file("probe.ini"), dir.file("app.json"),
                         dir.file("responses.json"));
  });
  bool recordedAll = commandConnectionUp(collector, wait);
  EXPECT_TRUE(recordedAll) << "no command connection\n" << readFile(collector.outFile());
  writeFile(dir.file("ready"), "");
  recordedAll = recordedAll && waitFor(
                                   [&] {
                                     auto events = parseEvents(collector.lines());
                                     for (const std::string &url : urls)
                                       if (!requestRecorded(events, url)) return false;
                                     return true;
                                   },
                                   wait);
  EXPECT_TRUE(recordedAll) << readFile(collector.outFile());
  writeFile(dir.file("done"), "");
  auto run = running.get();
  segments.add(run.pid);
  EXPECT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return recordedAll && run.exited && run.exitCode == 0;
}

}  // namespace orvo_test
