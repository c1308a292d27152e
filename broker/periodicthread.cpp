#include "broker/periodicthread.h"

namespace ovra::brokermodule {

PeriodicThread::PeriodicThread(std::chrono::milliseconds period, std::function<void()> work)
    : period(period), work(std::move(work)), thread(&PeriodicThread::Run, this) {}

PeriodicThread::~PeriodicThread() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  wake.notify_all();
  thread.join();
}

void PeriodicThread::Run() {
  std::unique_lock<std::mutex> guard(lock);
  while (!wake.wait_for(guard, period, [this] { return stopping; })) {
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
