// WatchdogRateLimit: token buckets that bound how many watchdog answers the
// module sends, per caller address and in total. A caller names the address
// it is answered at, so without them a peer makes the module connect toward
// any address as fast as it pings. An address is AnswerAddress's text: all
// ports and spellings of one address share its bucket. The per-address table
// is bounded: buckets that have refilled are pruned, and a new address beyond
// the bound is refused. Thread safe: one mutex guards the buckets.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "moduleserver/sync/clock.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::moduleserverlib {

struct WatchdogRates {
  // Far above what a monitor pinging one module needs, far below a flood.
  double perAddressPerSecond = 100;
  double perAddressBurst = 200;
  // About what the 100 answer slots get through toward loopback peers.
  double totalPerSecond = 2000;
  double totalBurst = 4000;
  // Addresses tracked at once. With the defaults a bucket refills within
  // 2 s and only admitted answers add entries, so at most about 8,000 are
  // live; the bound holds whatever rates a caller of the constructor picks.
  size_t maxAddresses = 10000;
};

class WatchdogRateLimit {
 public:
  explicit WatchdogRateLimit(WatchdogRates rates = {}, const Clock& clock = Clock::Steady());

  // Takes one token from the address's bucket and one from the total; false,
  // taking none, when either is empty or the table is full.
  bool Admit(const std::string& address);

  size_t GetTrackedAddresses() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Bucket {
    double tokens;
    TimePoint updated;
  };

  static void Refill(Bucket& bucket, TimePoint now, double perSecond, double burst);
  // Runs at most once per kPruneInterval, so that a flood of new addresses
  // into a full table costs no scan per ping.
  void PruneRefilled(TimePoint now) REQUIRES(lock);

  static constexpr std::chrono::milliseconds kPruneInterval{100};

  const WatchdogRates rates;
  const Clock& clock;

  mutable Mutex lock;
  Bucket total GUARDED_BY(lock);
  TimePoint lastPrune GUARDED_BY(lock);
  std::unordered_map<std::string, Bucket> perAddress GUARDED_BY(lock);
};

}  // namespace ovra::moduleserverlib
