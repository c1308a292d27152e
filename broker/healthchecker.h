// HealthChecker: the broker's health checks of the addresses in its
// registry. Once a period (a round) it calls StatisticInterface.GetStatistics
// at the address of every record but the broker's own, with a time-out of
// min(period / 2, 1 s), on kWorkers threads, in a fresh random order each
// round and spread over the first three quarters of the period in slots of
// kPaceSlot, so that the checks neither come in bursts nor at the same
// moment each round. A call
// that fails, times out or is answered badly is a failed check. The result
// of each check goes to the HealthStore, which also says whether this broker
// is the one to check (rounds are skipped while it is not), and which gives
// a record's failures in a row to the next check, on whichever broker makes
// it. With failuresToRemove N, a record that failed N checks in a row is
// removed through the registry, while it still has the address checked,
// and logged "Removed unhealthy [NAME:HOST:PORT] after N failed checks";
// unless more than the pause rule's share of the records failed in the
// round (an ExpiryPause over rounds), when the broker suspects its own
// network and removes nothing until fewer fail (the pause and the
// resumption are logged). Entries of records gone or moved are dropped after
// each round.
//
// Connections are those of the framework's outbound wire stack (its client
// sockets: TLS where the host uses it); the open ones are kept between
// checks, at most kKeptPerAddress per address and a quarter of the
// process's descriptor limit in all, and closed after a round that did not
// check their address.
//
// Thread safe: the views may be called from any thread. The rounds run on
// threads of its own from construction until destruction, which stops them
// and waits for checks in progress (at most one time-out).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "broker/expirypause.h"
#include "broker/healthstore.h"
#include "broker/registry.h"
#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/diagnostics/logthrottle.h"
#include "moduleserver/outbound/connectionpool.h"
#include "moduleserver/sync/clock.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::brokermodule {

struct HealthSettings {
  std::chrono::milliseconds period{0};  // a HealthChecker needs one above zero
  int failuresToRemove = 0;                // 0: never remove
  ExpiryPauseRule pause;
  ModuleConnectionInfo own;  // the broker's own address, not checked
};

// The checks' latencies, by CHECK_LATENCY_BOUNDS_US bucket (one more above
// the last bound), and their sum.
struct CheckLatencies {
  std::vector<int64_t> buckets;
  int64_t sumUs = 0;
};

class HealthChecker {
 public:
  static constexpr size_t kWorkers = 16;
  // Checks due within one slot of the spread start together.
  static constexpr std::chrono::milliseconds kPaceSlot{10};
  // As many as checks of one address can run at once.
  static constexpr size_t kKeptPerAddress = kWorkers;
  // Records listed from the registry at a time.
  static constexpr size_t kPage = 10000;
  // The most a check's answer may hold.
  static constexpr int32_t kMaxAnswerBytes = 1024 * 1024;

  // `log` may be empty: then nothing is logged. A period of zero or less
  // throws std::invalid_argument. Rounds and their pacing go by `clock`;
  // the latencies counted are the steady clock's.
  HealthChecker(std::shared_ptr<Registry> registry, std::unique_ptr<HealthStore> store,
                HealthSettings settings, std::shared_ptr<moduleserverlib::Logger> log,
                const moduleserverlib::Clock& clock = moduleserverlib::Clock::Steady());
  ~HealthChecker();
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;

  // The last check of `record`'s name at its current address, if any.
  std::optional<RecordHealth> HealthOf(const ModuleConnectionInfo& record) const;
  size_t Unhealthy() const { return store->Unhealthy(); }
  CheckLatencies Latencies() const;

 private:
  // A record whose checks failed often enough to remove it.
  struct Candidate {
    ModuleConnectionInfo record;
    int failures;
  };
  // What one round found.
  struct Tally {
    moduleserverlib::Mutex lock;
    size_t checked GUARDED_BY(lock) = 0;
    size_t failed GUARDED_BY(lock) = 0;
    std::vector<Candidate> candidates GUARDED_BY(lock);
  };

  static HealthSettings Checked(HealthSettings settings);
  void Run(std::stop_token stop);
  void Round(std::stop_token stop);
  // Checks `page` (records `first`.. of about `planned` in the round begun
  // at `start`) on the workers.
  void CheckPage(const std::vector<ModuleConnectionInfo>& page,
                 moduleserverlib::Clock::TimePoint start,
                 size_t first, size_t planned, std::stop_token stop, Tally& tally);
  void CheckOne(const ModuleConnectionInfo& record, Tally& tally);
  // Asks the record's address; true when it answered. Adds how long it took.
  bool Probe(const ModuleConnectionInfo& record, std::chrono::microseconds& took);
  // One call on `protocol` (a new connection when empty, left empty when
  // it failed); true when answered. Sets `timedOut` for a time-out.
  bool Ask(moduleserverlib::ProtocolPtr& protocol, const ModuleConnectionInfo& record,
           bool& timedOut) const;
  void Count(std::chrono::microseconds took);
  // Removes the candidates unless the round failed too many at once.
  void Remove(Tally& tally) REQUIRES(tally.lock);
  // Drops the entries of names gone from the registry or moved.
  void Sweep();
  void Log(int severity, const std::string& text) const;

  moduleserverlib::ProtocolPtr TakeKept(const std::string& address);
  void Keep(const std::string& address, moduleserverlib::ProtocolPtr protocol);
  // Closes the connections of addresses the round that ends did not check.
  void DropUnused();

  const std::shared_ptr<Registry> registry;
  const std::unique_ptr<HealthStore> store;
  const HealthSettings settings;
  const std::chrono::milliseconds timeout;
  const std::shared_ptr<moduleserverlib::Logger> log;
  const moduleserverlib::Clock& clock;
  const size_t maxKept;

  const std::vector<int64_t> latencyBounds;  // CHECK_LATENCY_BOUNDS_US
  std::vector<std::atomic<int64_t>> latencyBuckets;  // one more than the bounds
  std::atomic<int64_t> latencySumUs{0};

  moduleserverlib::Mutex keptLock;
  // The open connections of an address and the round that last used one.
  struct Kept {
    std::vector<moduleserverlib::ProtocolPtr> idle;
    uint64_t round = 0;
  };
  std::unordered_map<std::string, Kept> kept GUARDED_BY(keptLock);
  size_t keptCount GUARDED_BY(keptLock) = 0;
  uint64_t round GUARDED_BY(keptLock) = 0;

  // The round thread's own.
  ExpiryPause pause;
  std::mt19937_64 random;
  moduleserverlib::LogThrottle pausedLine;
  moduleserverlib::LogThrottle resumedLine;
  moduleserverlib::LogThrottle failedRound;

  std::jthread rounds;  // declared last: started once the rest is made
};

}  // namespace ovra::brokermodule
