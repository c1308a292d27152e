#include "moduleserverlib/handlers/watchdoganswerqueue.h"

#include <algorithm>

namespace ovra::moduleserverlib {

std::shared_ptr<WatchdogAnswerQueue> WatchdogAnswerQueue::Create(Answer answer, Limits limits) {
  return std::shared_ptr<WatchdogAnswerQueue>(
      new WatchdogAnswerQueue(std::move(answer), std::move(limits)));
}

WatchdogAnswerQueue::WatchdogAnswerQueue(Answer answer, Limits limits)
    : answer(std::move(answer)), limits(std::move(limits)) {}

WatchdogAnswerQueue::~WatchdogAnswerQueue() { Stop(); }

WatchdogAnswerQueue::Outcome WatchdogAnswerQueue::Enqueue(const RequestId& requestId,
                                                          const Caller& caller,
                                                          const std::string& address) {
  std::list<std::thread> ended;
  {
    Lock<Mutex> guard(lock);
    if (stopped) return Outcome::kStopped;
    auto [it, added] = lines.try_emplace(address);
    Line& line = it->second;
    // With a slot free for it a worker starts for the answer at once; the
    // bound is on answers that must wait for one.
    const bool startsNow = freeSlots > 0 && line.running < kSlotsPerAddress;
    if (!startsNow && waiting >= limits.maxWaiting) {
      if (added) lines.erase(it);
      return Outcome::kFull;
    }
    // An address that had nothing queued or running goes before those that
    // have: a line that keeps filling does not hold back a newcomer.
    std::list<std::string>* queuedIn = nullptr;
    if (line.waiting.empty()) {
      queuedIn = line.running == 0 ? &newcomers : &turns;
      queuedIn->push_back(address);
    }
    line.waiting.push_back(Job{requestId, caller, limits.clock->Now()});
    ++waiting;
    if (startsNow) {
      try {
        StartWorker();
      } catch (...) {
        // A running worker will serve the answer; without one it is not queued.
        if (freeSlots < kCallSlots) return Outcome::kQueued;
        line.waiting.pop_back();
        --waiting;
        if (queuedIn) queuedIn->pop_back();
        if (line.waiting.empty() && line.running == 0) lines.erase(it);
        throw;
      }
    }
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
    for (auto it = lines.begin(); it != lines.end();) {
      it->second.waiting.clear();
      it = it->second.running == 0 ? lines.erase(it) : std::next(it);
    }
    newcomers.clear();
    turns.clear();
    waiting = 0;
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
    throw;
  }
}

WatchdogAnswerQueue::Lines::iterator WatchdogAnswerQueue::NextLine() {
  for (std::list<std::string>* queue : {&newcomers, &turns}) {
    for (auto turn = queue->begin(); turn != queue->end(); ++turn) {
      const auto line = lines.find(*turn);
      if (line->second.running >= kSlotsPerAddress) continue;
      // The one answer about to be taken leaves the line a turn only when
      // others wait behind it.
      if (line->second.waiting.size() > 1) {
        turns.splice(turns.end(), *queue, turn);
      } else {
        queue->erase(turn);
      }
      return line;
    }
  }
  return lines.end();
}

void WatchdogAnswerQueue::Serve() {
  Lock<Mutex> guard(lock);
  while (!stopped) {
    const auto next = NextLine();
    if (next == lines.end()) break;
    const std::string address = next->first;  // the table may rehash while unlocked
    Line& line = next->second;
    const Job job = std::move(line.waiting.front());
    line.waiting.pop_front();
    --waiting;
    ++line.running;
    guard.unlock();
    const bool expired = limits.clock->Now() - job.queued > limits.maxWait;
    answer(job.requestId, job.caller, expired);  // never throws
    guard.lock();
    const auto done = lines.find(address);
    if (--done->second.running == 0 && done->second.waiting.empty()) lines.erase(done);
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
