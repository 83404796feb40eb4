// Headless Chromium as the real servers' browser: it loads pages, runs
// their scripts and prints the DOM it made of each (--dump-dom). Two pages
// are loaded at a time, each by a browser of its own with its own profile:
// a browser's start costs seconds, most of them waiting, but more at once
// on two busy cores only makes each slower.
#ifndef ORVO_TESTS_REAL_HEADLESS_CHROMIUM_H
#define ORVO_TESTS_REAL_HEADLESS_CHROMIUM_H

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/TestSupport.h"

namespace orvo_real {

inline bool chromiumPresent() { return system("command -v chromium >/dev/null 2>&1") == 0; }

struct DomDump {
  std::string dom;    // what the browser printed
  std::string error;  // "" when it ended well
};

// The DOMs of the pages at `urls`, in their order. The browsers run as root
// in CI: no sandbox.
inline std::vector<DomDump> dumpDoms(const std::vector<std::string> &urls, size_t atOnce = 2) {
  struct Running {
    orvo_test::TempDir profile;
    FILE *pipe = nullptr;
  };
  std::vector<DomDump> dumps(urls.size());
  for (size_t first = 0; first < urls.size(); first += atOnce) {
    const size_t end = first + atOnce < urls.size() ? first + atOnce : urls.size();
    std::vector<std::unique_ptr<Running>> running;
    for (size_t i = first; i < end; ++i) {
      running.emplace_back(new Running);
      Running &r = *running.back();
      const std::string command =
          "timeout -k 10 120 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
          "--no-first-run --no-default-browser-check --disable-extensions "
          "--disable-background-networking --user-data-dir=" +
          r.profile.path() + " --dump-dom '" + urls[i] + "' 2>" + r.profile.file("stderr");
      r.pipe = popen(command.c_str(), "r");
    }
    for (size_t i = first; i < end; ++i) {
      Running &r = *running[i - first];
      if (r.pipe == nullptr) {
        dumps[i].error = "popen failed";
        continue;
      }
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof(buffer), r.pipe)) > 0) dumps[i].dom.append(buffer, n);
      const int status = pclose(r.pipe);
      if (status != 0)
        dumps[i].error = "chromium ended with " + std::to_string(status) + ": " +
                         orvo_test::readFile(r.profile.file("stderr"));
    }
  }
  return dumps;
}

}  // namespace orvo_real

#endif
