/*
 * Times served calls and adds them up per method. getContext stamps the start in a thread-local,
 * and freeContext, which must run on the same thread, turns it into a duration and adds that to
 * one bucket and to the summed nanoseconds. Slot finds the counters through a per-thread cache and
 * falls back to the locked map. Read and TotalCalls hold the lock for the map, not for the
 * counters, so a reading taken under load may catch a call half added.
 */
#include "host/server/callmetrics.h"

#include <algorithm>
#include <cstring>

namespace ovra::host {

namespace {

using Clock = std::chrono::steady_clock;

// Starts at 1, so an empty cache entry, whose owner is 0, matches no instance.
std::atomic<uint64_t> nextId{1};
std::atomic<size_t> nextShard{0};

// The counter block this thread adds to, of every method.
thread_local const size_t threadShard = nextShard.fetch_add(1, std::memory_order_relaxed);

// When the call on this thread began; a served connection runs its calls one
// after another on its own thread.
thread_local Clock::time_point callStart;

// Recent (instance, name) look-ups of this thread. Names are the generated
// processors' literals, so their addresses identify them.
struct CacheEntry {
  uint64_t owner = 0;
  const char* name = nullptr;
  void* slot = nullptr;
};
constexpr size_t kCacheEntries = 32;
thread_local std::array<CacheEntry, kCacheEntries> cache;

size_t CacheIndex(const char* name) {
  return (reinterpret_cast<uintptr_t>(name) >> 3) % kCacheEntries;
}

}  // namespace

CallMetrics::CallMetrics() : id(nextId.fetch_add(1, std::memory_order_relaxed)) {}

void* CallMetrics::getContext(const char*, void*) {
  callStart = Clock::now();
  return nullptr;
}

void CallMetrics::freeContext(void*, const char* fnName) {
  const auto elapsed = Clock::now() - callStart;
  const uint64_t nanoseconds = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  // The first bound not below the duration: 0.0003 s gives index 3 (0.0005), exactly 0.0005 s the
  // same, and anything above 5 s index 14, the +Inf bucket.
  const size_t bucket =
      std::lower_bound(kBucketBounds.begin(), kBucketBounds.end(), seconds) - kBucketBounds.begin();
  Counters& counters = Slot(fnName).shards[threadShard % kShards];
  counters.nanoseconds.fetch_add(nanoseconds, std::memory_order_relaxed);
  counters.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
}

CallMetrics::Method& CallMetrics::Slot(const char* fnName) {
  CacheEntry& entry = cache[CacheIndex(fnName)];
  // Compares the pointer, not the text; a collision just costs another locked look-up. The cached
  // slot stays valid while its instance lives, because the map owns each Method through a
  // unique_ptr and erases none.
  if (entry.owner != id || entry.name != fnName) {
    entry = {id, fnName, &SlotLocked(fnName)};
  }
  return *static_cast<Method*>(entry.slot);
}

CallMetrics::Method& CallMetrics::SlotLocked(const char* fnName) {
  moduleserverlib::Lock guard(lock);
  // Keyed by text, so equal names at different addresses share one Method.
  std::unique_ptr<Method>& method = methods[fnName];
  if (!method) {
    method = std::make_unique<Method>();
    const char* dot = std::strchr(fnName, '.');
    method->service = dot ? std::string(fnName, dot) : "";
    method->method = dot ? dot + 1 : fnName;
  }
  return *method;
}

std::vector<CallMetrics::Reading> CallMetrics::Read() const {
  moduleserverlib::Lock guard(lock);
  std::vector<Reading> readings;
  for (const auto& [name, method] : methods) {
    Reading reading;
    reading.service = method->service;
    reading.method = method->method;
    uint64_t nanoseconds = 0;
    for (const Counters& shard : method->shards) {
      nanoseconds += shard.nanoseconds.load(std::memory_order_relaxed);
      for (size_t i = 0; i < reading.buckets.size(); ++i) {
        reading.buckets[i] += shard.buckets[i].load(std::memory_order_relaxed);
      }
    }
    // Makes the counts cumulative: 2, 0, 3 become 2, 2, 5.
    for (size_t i = 1; i < reading.buckets.size(); ++i) reading.buckets[i] += reading.buckets[i - 1];
    // The total as the buckets add up, so that the +Inf bucket equals the count.
    reading.calls = reading.buckets.back();
    reading.seconds = static_cast<double>(nanoseconds) / 1e9;
    readings.push_back(std::move(reading));
  }
  return readings;
}

uint64_t CallMetrics::TotalCalls() const {
  moduleserverlib::Lock guard(lock);
  uint64_t total = 0;
  for (const auto& [name, method] : methods) {
    for (const Counters& shard : method->shards) {
      for (const auto& bucket : shard.buckets) total += bucket.load(std::memory_order_relaxed);
    }
  }
  return total;
}

}  // namespace ovra::host
