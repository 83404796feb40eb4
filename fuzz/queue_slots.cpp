// Fuzz target for the event queue's slots: any run of events, with any
// sequence numbers and times, names in the table or not, and records in
// between, must come out of the queue as it went in and in order, whether
// an event fits a 16-byte slot or travels as a copy.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/DataQueue.h"
#include "pipeline/DataQueueItem.h"
#include "pipeline/NameTable.h"

namespace {

[[noreturn]] void fail(const char *what, size_t index) {
  fprintf(stderr, "queue slots: %s (event %zu)\n", what, index);
  abort();
}

struct Pushed {
  uint64_t seq, timestamp;
  const char *name;
  uint32_t length;
  int op;
  bool interned, record;
};

const char *const kTexts[] = {"main", "Cart::add", "l10", "Db\\Pdo::query", ""};
const char *const kRaw = "not interned";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  static std::vector<const char *> names = [] {
    std::vector<const char *> v;
    for (const char *t : kTexts) v.push_back(orvoPhpAgentInternName(t, std::string(t).size()));
    return v;
  }();
  DataQueue q(10000, 10000, 100000);
  std::vector<Pushed> pushed;
  uint64_t seq = in.ConsumeIntegral<uint64_t>();
  uint64_t timestamp = in.ConsumeIntegral<uint64_t>();
  while (in.remaining_bytes() > 0 && pushed.size() < 20000) {
    // Mostly small steps, as calls make them; now and then a jump.
    const uint8_t how = in.ConsumeIntegral<uint8_t>();
    if (how & 0x80)
      seq = in.ConsumeIntegral<uint64_t>();
    else
      seq += how & 0x0f;
    if (how & 0x40)
      timestamp = in.ConsumeIntegral<uint64_t>();
    else
      timestamp += (how >> 4) & 0x03;
    const int op = in.ConsumeIntegralInRange<int>(0, 2);
    const uint8_t kind = in.ConsumeIntegralInRange<uint8_t>(0, 9);
    Pushed p{seq, timestamp, nullptr, 0, op, true, false};
    if (kind == 0) {
      p.record = true;
      p.interned = false;
      auto *item = new DataQueueItem(static_cast<OrvoPhpAgentDataOp>(op), "rec", timestamp, seq,
                                     nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                     nullptr, nullptr);
      if (!q.offer(item)) fail("a record was refused", pushed.size());
    } else {
      if (kind == 1) {
        p.name = kRaw;
        p.length = static_cast<uint32_t>(std::string(kRaw).size());
        p.interned = false;
      } else {
        const size_t i = kind % (sizeof(kTexts) / sizeof(kTexts[0]));
        p.name = names[i];
        p.length = static_cast<uint32_t>(std::string(kTexts[i]).size());
        if (!p.name) continue;
      }
      if (!q.offerNamed(seq, timestamp, p.name, p.length, op, p.interned))
        fail("an event was refused", pushed.size());
    }
    pushed.push_back(p);
  }
  QueuedEvent e;
  for (size_t i = 0; i < pushed.size(); ++i) {
    const Pushed &p = pushed[i];
    if (!q.dequeue(e)) fail("an event is missing", i);
    if (p.record) {
      DataQueueItem *item = e.record();
      if (!item || item->getSeq() != p.seq || item->getTimestamp() != p.timestamp)
        fail("a record changed", i);
      delete item;
      continue;
    }
    if (e.record() || e.seq != p.seq || e.timestamp != p.timestamp || e.op != p.op ||
        e.payload != p.name || e.nameLength != p.length || (e.interned != 0) != p.interned)
      fail("an event changed", i);
  }
  if (q.dequeue(e)) fail("an event too many", pushed.size());
  return 0;
}
