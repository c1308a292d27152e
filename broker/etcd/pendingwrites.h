// PendingWrites: the bounded queue of registry writes (store or remove of a
// name) that a broker answered and the etcd cluster has not yet committed.
// Writes leave in the order they came, so the writes of one name are applied
// in the order received. Thread safe: handlers push from many threads, one
// writer thread peeks and pops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "moduleserver_types.h"

namespace ovra::brokermodule {

struct PendingWrite {
  std::string name;
  std::optional<ModuleConnectionInfo> record;  // empty: remove the name
  uint64_t sequence = 0;                       // set by Push: 1, 2, ... in queue order
};

class PendingWrites {
 public:
  explicit PendingWrites(size_t capacity) : capacity(capacity) {}

  // The write's sequence number; 0, queueing nothing, when `capacity` writes
  // wait already.
  uint64_t Push(PendingWrite write);

  // Copies of the oldest writes, at most `most` and no name twice (a write
  // whose name an earlier one of the batch has ends it); waits up to `limit`
  // for one, and returns none after Close.
  std::vector<PendingWrite> Peek(size_t most, std::chrono::milliseconds limit);

  // Removes the `count` oldest writes (a batch that Peek returned).
  void Pop(size_t count);

  // Wakes Peek for good.
  void Close();

  size_t Size() const;
  size_t Capacity() const { return capacity; }

 private:
  const size_t capacity;
  mutable std::mutex lock;  // guards writes, pushed and closed
  std::condition_variable changed;
  std::deque<PendingWrite> writes;
  uint64_t pushed = 0;
  bool closed = false;
};

}  // namespace ovra::brokermodule
