// SpinningMutex: an exclusive, non-recursive mutex that spins briefly on a
// held lock before it sleeps (the system's adaptive mutex). For locks whose
// every hold is shorter than a sleep and a wake-up, as the registry's lookups
// and copies are. Satisfies the standard Lockable requirements; thread safe.
#pragma once

#include <pthread.h>

#include "moduleserver/sync/threadannotations.h"

namespace ovra::moduleserverlib {

class CAPABILITY("mutex") SpinningMutex {
 public:
  SpinningMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~SpinningMutex() { pthread_mutex_destroy(&mutex); }
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;

  void lock() ACQUIRE() { pthread_mutex_lock(&mutex); }
  bool try_lock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mutex) == 0; }
  void unlock() RELEASE() { pthread_mutex_unlock(&mutex); }

 private:
  pthread_mutex_t mutex;
};

}  // namespace ovra::moduleserverlib
