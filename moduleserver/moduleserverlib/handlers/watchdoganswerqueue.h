// WatchdogAnswerQueue: the watchdog handler's asynchronous answers. Waiting
// answers stand in a bounded queue; at most kCallSlots worker threads serve
// it, each started on demand and ending as soon as the queue is empty, so at
// most kCallSlots answers run at once and an idle handler has no thread.
//
// The queue is the state the handler shares with its workers: workers hold
// the queue, never the handler. The handler's answer function is called only
// until Stop, which the handler calls before it goes: from then on no answer
// starts, waiting answers are dropped unsent, new ones are refused, and Stop returns once the
// running answers have ended and every worker thread has been joined.
// Thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "moduleserver_types.h"
#include "moduleserverlib/sync/mutex.h"

namespace ovra::moduleserverlib {

class WatchdogAnswerQueue : public std::enable_shared_from_this<WatchdogAnswerQueue> {
 public:
  // How many answers of one handler run at the same time.
  static constexpr int kCallSlots = 100;
  // How many answers may wait for a slot before new ones are refused.
  static constexpr size_t kMaxWaitingAnswers = 10000;

  // Runs one answer on a worker thread; must not throw.
  using Answer = std::function<void(const RequestId&, const Caller&)>;

  static std::shared_ptr<WatchdogAnswerQueue> Create(Answer answer,
                                                     size_t maxWaiting = kMaxWaitingAnswers);
  ~WatchdogAnswerQueue();
  WatchdogAnswerQueue(const WatchdogAnswerQueue&) = delete;
  WatchdogAnswerQueue& operator=(const WatchdogAnswerQueue&) = delete;

  enum class Outcome { kQueued, kFull, kStopped };

  // Queues one answer and starts a worker when a slot is free. A full queue
  // or one that was stopped refuses the answer; the caller tells the pinging
  // party. Throws std::system_error when no worker thread can be started and
  // none is running (the answer is not queued then).
  Outcome Enqueue(const RequestId& requestId, const Caller& caller);

  // Drops the waiting answers, lets the running ones end and joins every
  // worker. Idempotent.
  void Stop();

 private:
  struct Job {
    RequestId requestId;
    Caller caller;
  };

  WatchdogAnswerQueue(Answer answer, size_t maxWaiting);

  void StartWorker() REQUIRES(lock);   // needs a free slot
  void Serve();         // a worker thread's body
  void RetireWorker() REQUIRES(lock);  // gives the worker's slot back
  static void Join(std::list<std::thread>& threads);

  const Answer answer;
  const size_t maxWaiting;

  Mutex lock;
  bool stopped GUARDED_BY(lock) = false;
  std::deque<Job> waiting GUARDED_BY(lock);
  int freeSlots GUARDED_BY(lock) = kCallSlots;       // callSlots: one is held by each live worker
  std::list<std::thread> workers GUARDED_BY(lock);   // live workers
  std::list<std::thread> retired GUARDED_BY(lock);   // workers that have ended, still to be joined
};

}  // namespace ovra::moduleserverlib
