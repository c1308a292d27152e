/*
 * Peek copies a batch from the head of the queue and leaves it there; the writes go only when Pop
 * is called, so an unfinished batch is returned again by the next Peek. Pop takes a bare count,
 * which fits the peeked batch only while one thread consumes.
 */
#include "broker/etcd/pendingwrites.h"

#include <algorithm>
#include <unordered_set>

namespace ovra::brokermodule {

uint64_t PendingWrites::Push(PendingWrite write) {
  uint64_t sequence;
  {
    std::lock_guard guard(lock);
    if (writes.size() >= capacity) return 0;
    // Numbered under the same lock as the append, so sequence order is queue order; a refused
    // write uses up no number.
    sequence = write.sequence = ++pushed;
    writes.push_back(std::move(write));
  }
  changed.notify_one();
  return sequence;
}

std::vector<PendingWrite> PendingWrites::Peek(size_t most, std::chrono::milliseconds limit) {
  std::unique_lock guard(lock);
  changed.wait_for(guard, limit, [this] { return closed || !writes.empty(); });
  std::vector<PendingWrite> batch;
  if (closed) return batch;
  // The views point into the queued names, which stay put while the lock is held. Queued names a,
  // b, a give the batch a, b; the second a waits for a later batch.
  std::unordered_set<std::string_view> names;
  for (const PendingWrite& write : writes) {
    if (batch.size() == most || !names.insert(write.name).second) break;
    batch.push_back(write);
  }
  return batch;
}

void PendingWrites::Pop(size_t count) {
  std::lock_guard guard(lock);
  writes.erase(writes.begin(), writes.begin() + std::min(count, writes.size()));
}

void PendingWrites::Close() {
  {
    std::lock_guard guard(lock);
    closed = true;
  }
  changed.notify_all();
}

size_t PendingWrites::Size() const {
  std::lock_guard guard(lock);
  return writes.size();
}

}  // namespace ovra::brokermodule
