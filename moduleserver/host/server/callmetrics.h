// CallMetrics: counts the calls the host serves and how long each took, per
// service and method, as a Thrift processor event handler set on every served
// processor. A call costs one clock read at each end, a look-up in a small
// per-thread cache and relaxed atomic increments of counters that its thread
// shares with few others (each method's counters are split in kShards
// cache-line blocks, threads spread over them), so served threads seldom
// contend; the lock is taken only the first time a thread sees a method.
// Thread safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <thrift/TProcessor.h>

#include "moduleserver/sync/mutex.h"

namespace ovra::host {

class CallMetrics : public apache::thrift::TProcessorEventHandler {
 public:
  // Upper bounds of the duration buckets, in seconds (+Inf is implied).
  static constexpr std::array<double, 14> kBucketBounds = {
      0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
      0.01,    0.025,  0.05,    0.1,    0.25,  1,     5};

  struct Reading {
    std::string service;
    std::string method;
    uint64_t calls = 0;
    double seconds = 0;  // summed durations
    std::array<uint64_t, kBucketBounds.size() + 1> buckets{};  // cumulative; last is +Inf
  };

  CallMetrics();

  void* getContext(const char* fnName, void* serverContext) override;
  void freeContext(void* ctx, const char* fnName) override;

  // Sorted by service and method.
  std::vector<Reading> Read() const;
  uint64_t TotalCalls() const;

 private:
  static constexpr size_t kShards = 16;

  // One block of a method's counters; the bucket counts are not cumulative.
  struct alignas(64) Counters {
    std::atomic<uint64_t> nanoseconds{0};
    std::array<std::atomic<uint64_t>, kBucketBounds.size() + 1> buckets{};
  };

  struct Method {
    std::string service;
    std::string method;
    std::array<Counters, kShards> shards;
  };

  // The counters of "Service.Method"; made on first use.
  Method& Slot(const char* fnName);
  Method& SlotLocked(const char* fnName);

  const uint64_t id;  // tells the per-thread caches of different instances apart
  mutable moduleserverlib::Mutex lock;  // guards the map, not the counters
  std::map<std::string, std::unique_ptr<Method>> methods GUARDED_BY(lock);
};

}  // namespace ovra::host
