/*
 * Keeps a ring of changes in revision order and answers watchers from it. Writers (Record,
 * Publish, Restart) change the ring, `floor` and `current` under `lock`, then release it and wake
 * the sleepers. Watch scans once with Collect, and if nothing matched it sleeps until `current`
 * passes what it has scanned, then scans again from there. `floor` is the oldest revision a
 * watcher may hold and still be served without a reset.
 */
#include "broker/changefeed.h"

#include <algorithm>
#include <new>

namespace ovra::brokermodule {

using Clock = std::chrono::steady_clock;

// With `floor` and `current` equal, a watcher holding `start` is served and one holding less is
// reset.
ChangeFeed::ChangeFeed(int64_t start, ChangeFeedLimits limits, bool futureResets)
    : limits(limits), futureResets(futureResets), floor(start), current(start) {}

int64_t ChangeFeed::Record(const std::string& name, const ModuleConnectionInfo* record) noexcept {
  moduleserverlib::Lock guard(lock);
  // Relaxed is enough, as writers change `current` under the lock held here.
  const int64_t revision = current.load(std::memory_order_relaxed) + 1;
  try {
    ring.push_back(ChangeOf(name, record));
    ring.back().revision = revision;
  } catch (const std::bad_alloc&) {
    // The change cannot be kept: every watcher starts again from the list.
    ring.clear();
    // With `current` at 41 the lost change is 42 and `floor` becomes 42, so a watcher holding 41
    // falls below it and resets.
    floor = revision;
  }
  current.store(revision);
  Evict();
  // Woken watchers take this lock to collect, so it is released before they are woken.
  guard.unlock();
  Wake();
  return revision;
}

void ChangeFeed::Publish(int64_t revision, std::vector<RegistryChange> changes) {
  {
    moduleserverlib::Lock guard(lock);
    // An empty batch still counts when its revision is newer: watchers then learn that they are up
    // to date further on.
    if (revision <= current.load(std::memory_order_relaxed) && changes.empty()) return;
    for (RegistryChange& change : changes) {
      change.revision = revision;
      ring.push_back(std::move(change));
    }
    current.store(std::max(revision, current.load(std::memory_order_relaxed)));
    Evict();
  }
  Wake();
}

// Unlike Publish this may set `current` back, as it stores the revision without comparing.
void ChangeFeed::Restart(int64_t revision) {
  {
    moduleserverlib::Lock guard(lock);
    ring.clear();
    floor = revision;
    current.store(revision);
  }
  Wake();
}

// A waiter counts itself in `waiting` before it looks at `current`, and
// both are sequentially consistent: a writer that sees no waiter after
// moving `current` on has none to miss. Taking a group's mutex before
// notifying it keeps a waiter from missing the change between its look and
// its sleep.
void ChangeFeed::Wake() {
  if (waiting.load() == 0) return;
  for (Sleepers& group : sleepers) {
    { moduleserverlib::Lock guard(group.mutex); }
    group.changed.notify_all();
  }
}

void ChangeFeed::Evict() {
  // Drops whole revisions: with a history of 3 and revisions 5, 5, 6, 7 both changes of 5 go and
  // `floor` becomes 5. A watcher holding 5 has seen them and can still go on with 6.
  while (ring.size() > limits.history) {
    const int64_t oldest = ring.front().revision;
    while (!ring.empty() && ring.front().revision == oldest) ring.pop_front();
    floor = oldest;
  }
}

bool ChangeFeed::Collect(const std::string& prefix, int64_t after, WatchAnswer& answer) {
  const int64_t now = current.load(std::memory_order_relaxed);
  answer.revision = now;
  if (after < floor || (futureResets && after > now)) return false;
  auto next = std::upper_bound(ring.begin(), ring.end(), after,
                               [](int64_t revision, const RegistryChange& change) {
                                 return revision < change.revision;
                               });
  for (; next != ring.end(); ++next) {
    // A full answer ends at a revision boundary. If change 1000 belongs to revision 70, the rest
    // of 70 is still added, and the first entry of 71 ends the answer at 70, from where the
    // watcher asks again.
    if (answer.changes.size() >= kMaxAnswerChanges &&
        next->revision != answer.changes.back().revision) {
      answer.revision = answer.changes.back().revision;
      return true;
    }
    if (next->name.compare(0, prefix.size(), prefix) == 0) answer.changes.push_back(*next);
  }
  // A replica behind the watcher's revision answers nothing before it.
  answer.revision = std::max(now, after);
  return true;
}

WatchAnswer ChangeFeed::Watch(const std::string& prefix, int64_t after,
                              std::chrono::milliseconds wait, std::stop_token stop) {
  // Fixed once, so wake-ups for other prefixes do not lengthen the wait.
  const Clock::time_point deadline = Clock::now() + wait;
  WatchAnswer answer;
  {
    moduleserverlib::Lock guard(lock);
    if (!Collect(prefix, after, answer)) {
      answer.reset = true;
      return answer;
    }
  }
  if (!answer.changes.empty() || wait <= std::chrono::milliseconds::zero()) return answer;
  // Counts first and checks the old value, so that two callers cannot both take the last place; a
  // refused one takes its count back.
  if (waiting.fetch_add(1) >= limits.maxWatchers) {
    waiting.fetch_sub(1);
    answer.problem = "too many watchers (" + std::to_string(limits.maxWatchers) + ") at this broker";
    return answer;
  }
  Sleepers& group = sleepers[nextSleepers.fetch_add(1, std::memory_order_relaxed) % kSleeperGroups];
  // Nothing of `prefix` came up to `seen`; later scans start there.
  int64_t seen = answer.revision;
  for (;;) {
    {
      moduleserverlib::Lock sleeping(group.mutex);
      // False means the deadline passed or `stop` was stopped with nothing new; `answer` then
      // holds the revision of the last empty scan.
      if (!group.changed.wait_until(sleeping, stop, deadline,
                                    [&] { return current.load() > seen; })) {
        break;
      }
    }
    moduleserverlib::Lock guard(lock);
    // The feed may have evicted past `seen` or restarted during the sleep, so a reset is possible
    // here too.
    if (!Collect(prefix, seen, answer)) {
      answer.reset = true;
      break;
    }
    if (!answer.changes.empty()) break;
    seen = answer.revision;
  }
  waiting.fetch_sub(1);
  return answer;
}

RegistryChange ChangeOf(const std::string& name, const ModuleConnectionInfo* record) {
  RegistryChange change;
  change.name = name;
  change.removed = record == nullptr;
  if (record) change.record = *record;
  return change;
}

int64_t FreshRevision() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace ovra::brokermodule
