// PendingWrites: the bounded queue of registry writes (store or remove of a
// name) that a broker answered and the etcd cluster has not yet committed.
// Several writer threads take batches from it at once, so that a write
// arriving while one batch commits need not wait for it: a batch holds the
// oldest writes whose names no earlier write still holds (waiting or taken),
// no name twice. The writes of one name are therefore committed in the order
// received, one batch after another, while writes of other names commit side
// by side. Thread safe: handlers push from many threads, writers take,
// finish and release batches from theirs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "moduleserver_types.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::brokermodule {

// A write's commit, as the registry's writer and watcher threads report it
// to the caller that waits for it; both hold it, and the registry's state
// lock guards it.
struct WriteOutcome {
  std::condition_variable_any changed;  // its caller waits on it
  bool committed = false;
  bool superseded = false;  // a newer write to the name landed first: this one never will
  int64_t revision = 0;  // the cluster's revision that holds the write; 0: none changed
  bool applied = false;  // the local copy holds that revision
  bool answered = false;  // its caller was answered before the commit
};

struct PendingWrite {
  std::string name;
  std::optional<ModuleConnectionInfo> record;  // empty: remove the name
  uint64_t sequence = 0;                       // set by Push: 1, 2, ... in queue order
  std::shared_ptr<WriteOutcome> outcome;       // may be null: nobody waits
  // The mod revision of the name's key the write is conditioned on (0: the
  // key is absent), and whether an earlier try may still commit (its call
  // failed without an answer).
  int64_t base = 0;
  bool uncertain = false;
  // The fence (see EtcdRegistry) its latest uncertain try conditioned on the
  // key's absence was sent with; -1: none. That try cannot commit once the
  // fence has moved past it.
  int64_t liveFence = -1;
  int rebases = 0;  // how often `base` moved on to a write that landed first
  int64_t takenMs = 0;  // when the registry took it, by the system clock (ms since 1970)
  // A removal of the value at `base` only: once the key has changed, it is
  // superseded, never rebased.
  bool onlyAtBase = false;
};

class PendingWrites {
 public:
  explicit PendingWrites(size_t capacity) : capacity(capacity) {}

  // The write's sequence number; 0, queueing nothing, when `capacity` writes
  // wait or are being committed already.
  uint64_t Push(PendingWrite write);

  // Copies of at most `most` writes that may be committed now (see above),
  // oldest first, marked taken; waits up to `limit` for one, and returns none
  // after Close.
  std::vector<PendingWrite> Take(size_t most, std::chrono::milliseconds limit);

  // The writes of a taken batch are committed and leave the queue.
  void Done(const std::vector<PendingWrite>& batch);

  // A taken batch failed: its writes wait again, in their places, as given
  // (their bases and uncertainty updated).
  void Release(const std::vector<PendingWrite>& batch);

  // Wakes Take for good.
  void Close();

  // The writes waiting or being committed.
  size_t Size() const;
  size_t Capacity() const { return capacity; }

 private:
  enum class State { kWaiting, kTaken, kDone };
  struct Entry {
    PendingWrite write;
    State state = State::kWaiting;
  };

  // Take's choice.
  std::vector<PendingWrite> Choose(size_t most) REQUIRES(lock);
  // Sets the state of the batch's entries; how many were not done.
  size_t Mark(const std::vector<PendingWrite>& batch, State state) REQUIRES(lock);

  const size_t capacity;
  mutable moduleserverlib::Mutex lock;
  std::condition_variable_any changed;
  // In sequence order without gaps; done entries leave from the front.
  std::deque<Entry> entries GUARDED_BY(lock);
  size_t open GUARDED_BY(lock) = 0;  // entries not done
  uint64_t pushed GUARDED_BY(lock) = 0;
  bool closed GUARDED_BY(lock) = false;
};

}  // namespace ovra::brokermodule
