// Mutex and Lock: std::mutex and a scoped holder of it, annotated so that
// clang checks at compile time that every GUARDED_BY member is touched only
// with its lock held. Lock also serves any other annotated mutex (the
// SpinningMutex) and, being BasicLockable, std::condition_variable_any.
// Mutex is thread safe; a Lock belongs to the thread that made it.
#pragma once

#include <mutex>

#include "moduleserver/sync/threadannotations.h"

namespace ovra::moduleserverlib {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex.try_lock(); }
  void unlock() RELEASE() { mutex.unlock(); }

 private:
  std::mutex mutex;
};

// Holds `mutex` from construction to destruction; unlock and lock let go of
// it and take it again in between.
template <class M>
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(M& mutex) ACQUIRE(mutex) : mutex(mutex) { mutex.lock(); }
  ~Lock() RELEASE() {
    if (held) mutex.unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() ACQUIRE() {
    mutex.lock();
    held = true;
  }
  void unlock() RELEASE() {
    held = false;
    mutex.unlock();
  }

 private:
  M& mutex;
  bool held = true;
};

}  // namespace ovra::moduleserverlib
