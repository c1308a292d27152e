#include "broker/etcd/pendingwrites.h"

#include <string_view>
#include <unordered_set>

namespace ovra::brokermodule {

namespace {

// How far into the queue one Take looks for writes it may choose, so that a
// long queue of writes to a few names costs a bounded time per batch.
constexpr size_t kScanEntries = 1024;

}  // namespace

uint64_t PendingWrites::Push(PendingWrite write) {
  uint64_t sequence;
  {
    moduleserverlib::Lock guard(lock);
    if (open >= capacity) return 0;
    ++open;
    sequence = write.sequence = ++pushed;
    entries.push_back({std::move(write), State::kWaiting});
  }
  changed.notify_one();
  return sequence;
}

std::vector<PendingWrite> PendingWrites::Choose(size_t most) {
  std::vector<PendingWrite> batch;
  // Names an earlier write holds: taken, or waiting (chosen now or not).
  std::unordered_set<std::string_view> held;
  size_t scanned = 0;
  for (Entry& entry : entries) {
    if (batch.size() == most || scanned++ == kScanEntries) break;
    if (entry.state == State::kDone) continue;
    const bool free = held.insert(entry.write.name).second;
    if (entry.state == State::kWaiting && free) {
      entry.state = State::kTaken;
      batch.push_back(entry.write);
    }
  }
  return batch;
}

std::vector<PendingWrite> PendingWrites::Take(size_t most, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  moduleserverlib::Lock guard(lock);
  while (!closed) {
    std::vector<PendingWrite> batch = Choose(most);
    if (!batch.empty()) return batch;
    if (changed.wait_until(guard, end) == std::cv_status::timeout) break;
  }
  return {};
}

size_t PendingWrites::Mark(const std::vector<PendingWrite>& batch, State state) {
  if (entries.empty()) return 0;
  const uint64_t first = entries.front().write.sequence;
  size_t notDone = 0;
  for (const PendingWrite& write : batch) {
    if (write.sequence < first || write.sequence - first >= entries.size()) continue;
    Entry& entry = entries[write.sequence - first];
    if (entry.state == State::kDone) continue;
    if (state == State::kWaiting) entry.write = write;
    entry.state = state;
    ++notDone;
  }
  return notDone;
}

void PendingWrites::Done(const std::vector<PendingWrite>& batch) {
  {
    moduleserverlib::Lock guard(lock);
    open -= Mark(batch, State::kDone);
    while (!entries.empty() && entries.front().state == State::kDone) entries.pop_front();
  }
  // Their names are free again, for every writer.
  changed.notify_all();
}

void PendingWrites::Release(const std::vector<PendingWrite>& batch) {
  {
    moduleserverlib::Lock guard(lock);
    Mark(batch, State::kWaiting);
  }
  changed.notify_all();
}

void PendingWrites::Close() {
  {
    moduleserverlib::Lock guard(lock);
    closed = true;
  }
  changed.notify_all();
}

size_t PendingWrites::Size() const {
  moduleserverlib::Lock guard(lock);
  return open;
}

}  // namespace ovra::brokermodule
