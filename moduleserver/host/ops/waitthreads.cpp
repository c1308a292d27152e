#include "host/ops/waitthreads.h"

#include <system_error>

namespace ovra::host {

WaitThreads::~WaitThreads() { Stop(); }

bool WaitThreads::Run(std::function<void()> work, std::function<void()> then) {
  std::list<std::thread> finished;
  bool started = false;
  {
    moduleserverlib::Lock guard(lock);
    finished.splice(finished.end(), ended);
    started = !stopped && busy < limit && Start(std::move(work), std::move(then));
  }
  Join(finished);
  return started;
}

bool WaitThreads::Start(std::function<void()> work, std::function<void()> then) {
  running.emplace_back();
  const auto self = std::prev(running.end());
  try {
    // The thread takes the lock before it moves its handle, so it waits
    // until the handle is in place.
    *self = std::thread([this, self, work = std::move(work), then = std::move(then)]() mutable {
      Guarded(work);
      {
        moduleserverlib::Lock done(lock);
        --busy;
      }
      Guarded(then);
      // What they captured goes before the thread is counted ended.
      work = nullptr;
      then = nullptr;
      moduleserverlib::Lock ending(lock);
      ended.splice(ended.end(), running, self);
      if (running.empty()) idle.notify_all();
    });
  } catch (const std::system_error&) {
    running.erase(self);
    return false;
  }
  ++busy;
  return true;
}

void WaitThreads::Stop() {
  std::list<std::thread> finished;
  {
    moduleserverlib::Lock guard(lock);
    stopped = true;
    while (!running.empty()) idle.wait(guard);
    finished.splice(finished.end(), ended);
  }
  Join(finished);
}

void WaitThreads::Guarded(std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    // `work` tells its outcome through what it captured.
  }
}

void WaitThreads::Join(std::list<std::thread>& threads) {
  for (std::thread& thread : threads) thread.join();
}

}  // namespace ovra::host
