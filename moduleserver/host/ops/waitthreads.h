// WaitThreads: runs work that mostly waits (the HTTP server's long polls),
// each on a thread of its own started for it, at most `limit` at once, so
// that a wait holds none of the threads that answer other requests. A
// thread that has ended is joined by the next Run or by Stop. Thread safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <thread>

#include "moduleserver/sync/mutex.h"

namespace ovra::host {

class WaitThreads {
 public:
  explicit WaitThreads(size_t limit) : limit(limit) {}
  ~WaitThreads();  // stops, as Stop()
  WaitThreads(const WaitThreads&) = delete;
  WaitThreads& operator=(const WaitThreads&) = delete;

  // Starts `work` on a thread of its own, then `then` on that thread once
  // `work` has given its slot back (so that what `then` tells may be
  // followed by another Run at the limit); false (both dropped) when
  // `limit` works run already, when no thread can be started, or after Stop.
  bool Run(std::function<void()> work, std::function<void()> then);

  // Refuses further work and waits for the work running now to end.
  void Stop();

 private:
  bool Start(std::function<void()> work, std::function<void()> then) REQUIRES(lock);
  static void Guarded(std::function<void()>& work);
  // Joins the threads that have ended (taken out of `ended` under the lock).
  static void Join(std::list<std::thread>& threads);

  const size_t limit;
  moduleserverlib::Mutex lock;
  size_t busy GUARDED_BY(lock) = 0;  // works running: slots taken
  std::list<std::thread> running GUARDED_BY(lock);
  std::list<std::thread> ended GUARDED_BY(lock);  // their work is done; to be joined
  bool stopped GUARDED_BY(lock) = false;
  std::condition_variable_any idle;  // `running` became empty
};

}  // namespace ovra::host
