#include "moduleserverlib/handlers/watchdoganswerqueue.h"

#include <algorithm>

namespace ovra::moduleserverlib {

std::shared_ptr<WatchdogAnswerQueue> WatchdogAnswerQueue::Create(Answer answer,
                                                                 size_t maxWaiting) {
  return std::shared_ptr<WatchdogAnswerQueue>(
      new WatchdogAnswerQueue(std::move(answer), maxWaiting));
}

WatchdogAnswerQueue::WatchdogAnswerQueue(Answer answer, size_t maxWaiting)
    : answer(std::move(answer)), maxWaiting(maxWaiting) {}

WatchdogAnswerQueue::~WatchdogAnswerQueue() { Stop(); }

WatchdogAnswerQueue::Outcome WatchdogAnswerQueue::Enqueue(const RequestId& requestId,
                                                          const Caller& caller) {
  std::list<std::thread> ended;
  {
    Lock<Mutex> guard(lock);
    if (stopped) return Outcome::kStopped;
    // With a free slot a worker starts for the answer at once; the bound is
    // on answers that must wait for one.
    if (freeSlots == 0 && waiting.size() >= maxWaiting) return Outcome::kFull;
    waiting.push_back(Job{requestId, caller});
    if (freeSlots > 0) StartWorker();
    ended.splice(ended.end(), retired);
  }
  Join(ended);
  return Outcome::kQueued;
}

void WatchdogAnswerQueue::Stop() {
  std::list<std::thread> all;
  {
    Lock<Mutex> guard(lock);
    stopped = true;
    waiting.clear();
    all.splice(all.end(), workers);
    all.splice(all.end(), retired);
  }
  Join(all);
}

void WatchdogAnswerQueue::StartWorker() {
  --freeSlots;
  workers.emplace_back();  // allocated before the thread exists
  try {
    workers.back() = std::thread([self = shared_from_this()] { self->Serve(); });
  } catch (...) {
    workers.pop_back();
    ++freeSlots;
    if (freeSlots < kCallSlots) return;  // a running worker will serve the answer
    waiting.pop_back();
    throw;
  }
}

void WatchdogAnswerQueue::Serve() {
  Lock<Mutex> guard(lock);
  while (!stopped && !waiting.empty()) {
    const Job job = std::move(waiting.front());
    waiting.pop_front();
    guard.unlock();
    answer(job.requestId, job.caller);  // never throws
    guard.lock();
  }
  // The slot StartWorker took for this worker, given back once.
  RetireWorker();
}

void WatchdogAnswerQueue::RetireWorker() {
  ++freeSlots;
  const std::thread::id self = std::this_thread::get_id();
  auto it = std::find_if(workers.begin(), workers.end(),
                         [&](const std::thread& worker) { return worker.get_id() == self; });
  // Absent when Stop has taken the worker over to join it.
  if (it != workers.end()) retired.splice(retired.end(), workers, it);
}

void WatchdogAnswerQueue::Join(std::list<std::thread>& threads) {
  for (std::thread& thread : threads) {
    // A worker that stops its own queue cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace ovra::moduleserverlib
