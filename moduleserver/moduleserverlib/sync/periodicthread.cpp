#include "moduleserverlib/sync/periodicthread.h"

namespace ovra::moduleserverlib {

PeriodicThread::PeriodicThread(std::chrono::milliseconds period, std::function<void()> work,
                               const Clock& clock)
    : period(period),
      work(std::move(work)),
      clock(clock),
      thread([this](std::stop_token stop) { Run(stop); }) {}

void PeriodicThread::Run(std::stop_token stop) {
  while (clock.SleepUntil(clock.Now() + period, stop)) {
    try {
      work();
    } catch (...) {
      // Nothing to tell here; the work reports what it can itself.
    }
  }
}

}  // namespace ovra::moduleserverlib
