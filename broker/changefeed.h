// ChangeFeed: the recent changes of one registry's records, each at the
// registry revision that made it, for watchers that long-poll for what
// changed after a revision they hold. The changes of one revision are
// published together, so a watcher never sees half of a revision. The feed
// keeps the last `history` changes (whole revisions); a watcher asking from
// before them, or (when the backend says revisions never run ahead of the
// feed) from beyond the current revision, is told to reset: read the list
// again and watch from its revision. Nothing is buffered per watcher: every
// answer is copied from the one ring, at most kMaxAnswerChanges changes
// (whole revisions), so a slow watcher costs nothing but a reset.
//
// At most `maxWatchers` calls wait at once; a further one is answered at
// once with a problem. A wait ends early when the caller's stop token is
// stopped (the host stopping). Waiters sleep spread over a few condition
// variables, each with a mutex of its own, so that a change wakes a
// thousand of them in parallel rather than in one queue. Thread safe;
// writers publish under the feed's mutex, which is taken after any lock of
// the registry's records, then wake the sleepers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stop_token>
#include <string>
#include <vector>

#include "moduleserver_types.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::brokermodule {

struct ChangeFeedLimits {
  size_t history = 10'000;   // changes kept, at least one revision's
  size_t maxWatchers = 4096;  // calls waiting at once
};

class ChangeFeed {
 public:
  static constexpr size_t kMaxAnswerChanges = 1000;

  // Starts at revision `start`, with nothing kept before it. `futureResets`:
  // a revision beyond the current one comes from an earlier life of the
  // registry (the memory table); without it the watcher waits for the feed
  // to get there (a replica behind another).
  ChangeFeed(int64_t start, ChangeFeedLimits limits, bool futureResets);

  // Publishes, alone at the next revision (returned), the change of `name`
  // to `record`, or its removal when null. Never throws: when memory runs
  // out the feed forgets its changes instead, so that watchers reset rather
  // than miss this one.
  int64_t Record(const std::string& name, const ModuleConnectionInfo* record) noexcept;

  // Publishes `changes` (their revisions set to `revision`) at `revision`,
  // which is not below the current one; none moves the revision on alone.
  void Publish(int64_t revision, std::vector<RegistryChange> changes);

  // Forgets every change: from now on the feed knows the state at
  // `revision` and nothing before, so watchers asking from earlier reset.
  void Restart(int64_t revision);

  int64_t Revision() const { return current.load(std::memory_order_acquire); }
  size_t Watchers() const { return waiting.load(std::memory_order_relaxed); }

  // The changes after `after` to names starting with `prefix`, waiting up to
  // `wait` for the first one (less when `stop` is stopped).
  WatchAnswer Watch(const std::string& prefix, int64_t after, std::chrono::milliseconds wait,
                    std::stop_token stop);

 private:
  // What the ring holds of `prefix` after `after`, whole revisions up to
  // kMaxAnswerChanges; false when `after` is outside what the feed knows.
  bool Collect(const std::string& prefix, int64_t after, WatchAnswer& answer) REQUIRES(lock);
  void Evict() REQUIRES(lock);
  // Wakes the sleepers once `current` has moved on (with `lock` not held).
  void Wake();

  // Where waiters sleep; the sleepers of one share its mutex.
  struct Sleepers {
    moduleserverlib::Mutex mutex;
    std::condition_variable_any changed;
  };
  static constexpr size_t kSleeperGroups = 16;

  const ChangeFeedLimits limits;
  const bool futureResets;

  mutable moduleserverlib::Mutex lock;
  std::deque<RegistryChange> ring GUARDED_BY(lock);  // by revision, oldest first
  int64_t floor GUARDED_BY(lock);  // the ring holds every change after it
  std::atomic<int64_t> current;  // written under `lock`

  std::array<Sleepers, kSleeperGroups> sleepers;
  std::atomic<size_t> nextSleepers{0};  // the group the next waiter joins
  std::atomic<size_t> waiting{0};
};

// A change setting `record` (removing the record named `name` when null).
RegistryChange ChangeOf(const std::string& name, const ModuleConnectionInfo* record);

// The revision a fresh in-memory registry starts at: the microseconds of the
// wall clock, so that a revision from an earlier life of the broker is older
// and its watcher resets.
int64_t FreshRevision();

}  // namespace ovra::brokermodule
