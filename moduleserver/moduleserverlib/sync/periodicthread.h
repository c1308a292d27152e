// PeriodicThread: runs `work` on a thread of its own every `period` of
// `clock` (counted from the end of the run before), from construction until
// destruction, which stops the thread and joins it after a run in progress.
// What `work` throws is dropped; the next run comes as planned. Made and
// destroyed on one thread; `clock` outlives it.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "moduleserver/sync/clock.h"

namespace ovra::moduleserverlib {

class PeriodicThread {
 public:
  PeriodicThread(std::chrono::milliseconds period, std::function<void()> work,
                 const Clock& clock = Clock::Steady());
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

 private:
  void Run(std::stop_token stop);

  const std::chrono::milliseconds period;
  const std::function<void()> work;
  const Clock& clock;
  std::jthread thread;  // last: it starts once the rest is set, and stops first
};

}  // namespace ovra::moduleserverlib
