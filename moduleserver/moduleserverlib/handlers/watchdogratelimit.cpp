#include "moduleserverlib/handlers/watchdogratelimit.h"

#include <algorithm>

namespace ovra::moduleserverlib {

WatchdogRateLimit::WatchdogRateLimit(WatchdogRates rates, const Clock& clock)
    : rates(rates), clock(clock), total{rates.totalBurst, clock.Now()} {}

bool WatchdogRateLimit::Admit(const std::string& address) {
  Lock<Mutex> guard(lock);
  const TimePoint now = clock.Now();
  Refill(total, now, rates.totalPerSecond, rates.totalBurst);
  if (total.tokens < 1) return false;

  auto it = perAddress.find(address);
  if (it == perAddress.end()) {
    if (perAddress.size() >= rates.maxAddresses) PruneRefilled(now);
    if (perAddress.size() >= rates.maxAddresses) return false;
    it = perAddress.emplace(address, Bucket{rates.perAddressBurst, now}).first;
  } else {
    Refill(it->second, now, rates.perAddressPerSecond, rates.perAddressBurst);
  }
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  total.tokens -= 1;
  return true;
}

size_t WatchdogRateLimit::GetTrackedAddresses() const {
  Lock<Mutex> guard(lock);
  return perAddress.size();
}

void WatchdogRateLimit::Refill(Bucket& bucket, TimePoint now, double perSecond, double burst) {
  if (now <= bucket.updated) return;
  const double seconds = std::chrono::duration<double>(now - bucket.updated).count();
  // With 100 tokens per second and a burst of 200, a bucket at 50 holds 75 after 0.25 s and is
  // capped at 200 after 2 s.
  bucket.tokens = std::min(burst, bucket.tokens + seconds * perSecond);
  bucket.updated = now;
}

void WatchdogRateLimit::PruneRefilled(TimePoint now) {
  // A default `lastPrune` means no prune has run yet, so the first is never held back.
  if (now - lastPrune < kPruneInterval && lastPrune != TimePoint()) return;
  lastPrune = now;
  // A bucket that has refilled is the same as a new one: dropping it loses nothing.
  std::erase_if(perAddress, [&](const auto& entry) {
    // Refilled on a copy, so a bucket that stays is unchanged.
    Bucket bucket = entry.second;
    Refill(bucket, now, rates.perAddressPerSecond, rates.perAddressBurst);
    return bucket.tokens >= rates.perAddressBurst;
  });
}

}  // namespace ovra::moduleserverlib
