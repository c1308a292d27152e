// PeriodicThread: runs `work` on a thread of its own every `period` (counted
// from the end of the run before), from construction until destruction,
// which stops the thread and joins it after a run in progress. What `work`
// throws is dropped; the next run comes as planned. Made and destroyed on
// one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "moduleserverlib/sync/mutex.h"

namespace ovra::brokermodule {

class PeriodicThread {
 public:
  PeriodicThread(std::chrono::milliseconds period, std::function<void()> work);
  ~PeriodicThread();
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

 private:
  void Run();

  const std::chrono::milliseconds period;
  const std::function<void()> work;

  moduleserverlib::Mutex lock;
  bool stopping GUARDED_BY(lock) = false;
  std::condition_variable_any wake;

  std::thread thread;
};

}  // namespace ovra::brokermodule
