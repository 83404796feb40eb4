// A thread that empties the process's event queue the way the data write
// thread does (batches of JSON lines while there is anything, then a 10 ms
// nap when it found nothing), for benchmarks that time the interpreter's
// side of tracing while the events are taken and encoded elsewhere, as in
// production.
#ifndef ORVO_BENCH_QUEUE_CONSUMER_H
#define ORVO_BENCH_QUEUE_CONSUMER_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/orvo_php_agent_globals.h"
#include "pipeline/DataQueue.h"
#include "pipeline/DataQueueItem.h"
#include "pipeline/EventEncoding.h"

#include <string>

namespace orvo_bench {

class QueueConsumer {
 public:
  QueueConsumer() : thread_([this] { run(); }) {}
  ~QueueConsumer() {
    stop_ = true;
    thread_.join();
  }
  QueueConsumer(const QueueConsumer &) = delete;
  QueueConsumer &operator=(const QueueConsumer &) = delete;

 private:
  void run() {
    pthread_setname_np(pthread_self(), "consumer");
    while (!stop_) {
      bool any = false;
      std::string batch;
      while (batchFunctionCalls(orvo_php_agent_globals.dataQueue, batch) != 0) {
        batch.clear();
        any = true;
      }
      if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvo_bench

#endif
