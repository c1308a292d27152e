// WatchdogAnswerQueue: the watchdog handler's asynchronous answers. Waiting
// answers stand in a bounded queue, one line per answer address (the text
// AnswerAddress gives); at most kCallSlots worker threads serve it, each
// started on demand and ending as soon as nothing is left that it may run,
// so an idle handler has no thread. Workers take the addresses in turn, one
// answer each, an address that had nothing queued or running before those
// with a line, and run at most kSlotsPerAddress answers toward one address
// at once: callers whose answers hang (an address that never accepts) hold a
// few workers, never all of them, and hold back no newcomer. An answer that
// waited longer than maxWait
// is not sent; it is handed to the answer function as expired, to be
// reported as failed.
//
// The queue is the state the handler shares with its workers: workers hold
// the queue, never the handler. The handler's answer function is called only
// until Stop, which the handler calls before it goes: from then on no answer
// starts, waiting answers are dropped unsent, new ones are refused, and Stop
// returns once the running answers have ended and every worker thread has
// been joined. Thread safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "moduleserver_types.h"
#include "moduleserver/sync/clock.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::moduleserverlib {

class WatchdogAnswerQueue : public std::enable_shared_from_this<WatchdogAnswerQueue> {
 public:
  // How many answers of one handler run at the same time.
  static constexpr int kCallSlots = 100;
  // How many of them may go toward one address at the same time.
  static constexpr int kSlotsPerAddress = 4;
  // How many answers may wait for a slot before new ones are refused.
  static constexpr size_t kMaxWaitingAnswers = 10000;
  // How long an answer may wait before it is no longer sent.
  static constexpr std::chrono::seconds kMaxWait{5};

  // Runs one answer on a worker thread, or with `expired` reports it as not
  // sent; must not throw.
  using Answer = std::function<void(const RequestId&, const Caller&, bool expired)>;

  struct Limits {
    size_t maxWaiting = kMaxWaitingAnswers;
    std::chrono::steady_clock::duration maxWait = kMaxWait;
    const Clock* clock = &Clock::Steady();  // outlives the queue
  };

  static std::shared_ptr<WatchdogAnswerQueue> Create(Answer answer, Limits limits);
  static std::shared_ptr<WatchdogAnswerQueue> Create(Answer answer) {
    return Create(std::move(answer), Limits());
  }
  ~WatchdogAnswerQueue();
  WatchdogAnswerQueue(const WatchdogAnswerQueue&) = delete;
  WatchdogAnswerQueue& operator=(const WatchdogAnswerQueue&) = delete;

  enum class Outcome { kQueued, kFull, kStopped };

  // Queues one answer toward `address` and starts a worker when a slot is
  // free and the address may take one. A full queue or one that was stopped
  // refuses the answer; the caller tells the pinging party. Throws
  // std::system_error when no worker thread can be started and none is
  // running (the answer is not queued then).
  Outcome Enqueue(const RequestId& requestId, const Caller& caller, const std::string& address);

  // Drops the waiting answers, lets the running ones end and joins every
  // worker. Idempotent.
  void Stop();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Job {
    RequestId requestId;
    Caller caller;
    TimePoint queued;
  };
  // The answers toward one address; an entry lives while it has any.
  struct Line {
    std::deque<Job> waiting;
    int running = 0;
  };
  using Lines = std::unordered_map<std::string, Line>;

  WatchdogAnswerQueue(Answer answer, Limits limits);

  void StartWorker() REQUIRES(lock);  // needs a free slot
  void Serve();                       // a worker thread's body
  // The next address with a waiting answer and a free slot of its own,
  // moved to the end of the turns; end() when there is none.
  Lines::iterator NextLine() REQUIRES(lock);
  void RetireWorker() REQUIRES(lock);  // gives the worker's slot back
  static void Join(std::list<std::thread>& threads);

  const Answer answer;
  const Limits limits;

  Mutex lock;
  bool stopped GUARDED_BY(lock) = false;
  Lines lines GUARDED_BY(lock);
  // The addresses with waiting answers, in the order they are served: first
  // those that had nothing queued or running when their answer came, then
  // the others in turn.
  std::list<std::string> newcomers GUARDED_BY(lock);
  std::list<std::string> turns GUARDED_BY(lock);
  size_t waiting GUARDED_BY(lock) = 0;            // answers in all lines
  int freeSlots GUARDED_BY(lock) = kCallSlots;    // callSlots: one is held by each live worker
  std::list<std::thread> workers GUARDED_BY(lock);  // live workers
  std::list<std::thread> retired GUARDED_BY(lock);  // workers that have ended, still to be joined
};

}  // namespace ovra::moduleserverlib
