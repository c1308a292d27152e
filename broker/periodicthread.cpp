/*
 * One thread alternates a timed wait with a call of the work, and the destructor ends it through
 * `stopping` and `wake`.
 */
#include "broker/periodicthread.h"

namespace ovra::brokermodule {

PeriodicThread::PeriodicThread(std::chrono::milliseconds period, std::function<void()> work)
    : period(period), work(std::move(work)), thread(&PeriodicThread::Run, this) {}

PeriodicThread::~PeriodicThread() {
  {
    moduleserverlib::Lock guard(lock);
    stopping = true;
  }
  wake.notify_all();
  thread.join();
}

void PeriodicThread::Run() {
  moduleserverlib::Lock guard(lock);
  while (true) {
    // The deadline is fixed before the loop, so a spurious wake-up waits out the remainder instead
    // of starting a new period.
    const auto due = std::chrono::steady_clock::now() + period;
    while (!stopping && wake.wait_until(guard, due) == std::cv_status::no_timeout) {
    }
    if (stopping) return;
    // Unlocked during the work so that the destructor can set `stopping` meanwhile.
    guard.unlock();
    try {
      work();
    } catch (...) {
      // Nothing to tell here; the work reports what it can itself.
    }
    guard.lock();
  }
}

}  // namespace ovra::brokermodule
