/*
 * Checks registered modules round by round on one background thread. Each round pages through the
 * registry and hands every page to short-lived workers, which call the module, store the result
 * and add to a shared tally. Once the workers are joined, the round removes records that failed
 * too often, unless too many failed together, and clears stale results. Open connections pass
 * between rounds through a map under its own lock, while latencies are atomic counters that views
 * read without one.
 */
#include "broker/healthchecker.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "StatisticInterface.h"
#include "moduleserver_constants.h"
#include "moduleserver/diagnostics/exceptionclass.h"
#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/outbound/moduleconnection.h"
#include "moduleserverlib/transport/clientsockets.h"

namespace ovra::brokermodule {

namespace {

constexpr std::chrono::milliseconds kMaxTimeout{1000};

// A quarter of the descriptors this process may open, for kept connections.
size_t KeptBound() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return std::max<size_t>(static_cast<size_t>(limit.rlim_cur) / 4, 16);
}

// Wall clock time, since the stamp is stored with the result and a steady clock's reading has no
// meaning as a date.
int64_t UnixMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Described(const ModuleConnectionInfo& record) {
  return moduleserverlib::EscapeForLog(record.name) + ":" +
         moduleserverlib::EscapeForLog(record.host) + ":" + std::to_string(record.port);
}

}  // namespace

// Members are initialised in the order the class declares them, and some depend on it: `timeout`
// reads the member `settings` because the parameter has been moved from, and `latencyBuckets`
// needs the size of `latencyBounds`. A period of 500 ms gives a time-out of 250 ms; from 2 s
// upwards it stays at 1 s.
HealthChecker::HealthChecker(std::shared_ptr<Registry> registry,
                             std::unique_ptr<HealthStore> store, HealthSettings settings,
                             std::shared_ptr<moduleserverlib::Logger> log,
                             const moduleserverlib::Clock& clock)
    : registry(std::move(registry)),
      store(std::move(store)),
      settings(Checked(std::move(settings))),
      timeout(std::min(this->settings.period / 2, kMaxTimeout)),
      log(std::move(log)),
      clock(clock),
      maxKept(KeptBound()),
      latencyBounds(g_moduleserver_constants.CHECK_LATENCY_BOUNDS_US),
      latencyBuckets(latencyBounds.size() + 1),
      pause(this->settings.pause),
      random(std::random_device{}()),
      pausedLine(clock),
      resumedLine(clock),
      failedRound(clock),
      rounds([this](std::stop_token stop) { Run(std::move(stop)); }) {}

// Runs inside the initialiser list, so a bad period throws before the round thread exists.
HealthSettings HealthChecker::Checked(HealthSettings settings) {
  if (settings.period <= std::chrono::milliseconds::zero()) {
    throw std::invalid_argument("HealthChecker needs a period above zero");
  }
  return settings;
}

// The thread must have ended before any member goes, as Run and its workers use nearly all of
// them.
HealthChecker::~HealthChecker() {
  rounds.request_stop();
  rounds.join();
}

std::optional<RecordHealth> HealthChecker::HealthOf(const ModuleConnectionInfo& record) const {
  const std::optional<HealthEntry> entry = store->Get(record.name);
  // A result from an earlier address says nothing about the current one, so it counts as no
  // result.
  if (!entry || !entry->At(record)) return std::nullopt;
  return entry->health;
}

// Each counter is loaded on its own, so while checks run the sum may include a check that the
// buckets do not show yet, or the reverse.
CheckLatencies HealthChecker::Latencies() const {
  CheckLatencies latencies;
  for (const auto& bucket : latencyBuckets) {
    latencies.buckets.push_back(bucket.load(std::memory_order_relaxed));
  }
  latencies.sumUs = latencySumUs.load(std::memory_order_relaxed);
  return latencies;
}

void HealthChecker::Run(std::stop_token stop) {
  // Brokers started together start their rounds apart.
  auto next = clock.Now() + std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(
                                 0, settings.period.count() / 4)(random));
  while (clock.SleepUntil(next, stop)) {
    // Set before the round runs, so periods count from start to start. With a period of 10 s, a
    // round of 4 s is followed by a wait of 6 s; one of 12 s is followed by the next at once, and
    // missed starts do not pile up.
    next = clock.Now() + settings.period;
    try {
      Round(stop);
    } catch (const std::exception& error) {
      // An exception ends only this round; the loop goes on with the next. A count of zero means
      // the throttle holds the line back.
      if (const uint64_t events = failedRound.Count()) {
        Log(Severity::ERROR_,
            moduleserverlib::ThrottledText(
                "Health checks failed: " + moduleserverlib::EscapeForLog(error.what()), events));
      }
    }
  }
}

void HealthChecker::Round(std::stop_token stop) {
  if (!store->Checking()) {
    // Still called when rounds are skipped: it advances the round number, so connections left from
    // the last checked round get closed.
    DropUnused();
    return;
  }
  const moduleserverlib::Clock::TimePoint start = clock.Now();
  // At least 1, as CheckPage divides by it. The registry may grow or shrink during the round, so
  // this is only an estimate.
  const size_t planned = std::max<size_t>(registry->Size(), 1);
  Tally tally;
  std::string after;
  size_t first = 0;
  for (bool more = true; more && !stop.stop_requested();) {
    std::vector<ModuleConnectionInfo> page = registry->List("", after, kPage, more);
    if (page.empty()) break;
    // Taken before the broker's own record is erased below: that record may be the last of the
    // page, or the only one, and the next page must start after it.
    after = page.back().name;
    std::erase_if(page, [&](const ModuleConnectionInfo& record) {
      return record.host == settings.own.host && record.port == settings.own.port;
    });
    std::shuffle(page.begin(), page.end(), random);
    CheckPage(page, start, first, planned, stop, tally);
    first += page.size();
  }
  store->Flush();
  DropUnused();
  // A stopped round has tallied only some of the records, too few to judge a share of failures or
  // to remove anything.
  if (stop.stop_requested()) return;
  // The workers are joined by now, so nothing contends for the lock; Remove requires it to be
  // held.
  moduleserverlib::Lock guard(tally.lock);
  Remove(tally);
  Sweep();
}

void HealthChecker::CheckPage(const std::vector<ModuleConnectionInfo>& page,
                              moduleserverlib::Clock::TimePoint start, size_t first,
                              size_t planned,
                              std::stop_token stop, Tally& tally) {
  const auto spread = settings.period * 3 / 4;
  // Checks due in one slot run back to back: a worker sleeps once per slot,
  // not once per check.
  const auto slot = std::max(std::min(kPaceSlot, settings.period / 20), std::chrono::milliseconds(1));
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next++; i < page.size(); i = next++) {
      // With a period of 10 s the spread is 7500 ms and the slot 10 ms. Of 1000 planned records,
      // number 5 is due at 37 ms, rounded down to 30 ms, together with number 4. Capping at
      // `planned` keeps records added during the round within the spread.
      const auto offset = spread * static_cast<int64_t>(std::min(first + i, planned)) /
                          static_cast<int64_t>(planned);
      if (!clock.SleepUntil(start + offset / slot * slot, stop)) return;
      CheckOne(page[i], tally);
    }
  };
  // Declared after `next` and `work`, so the threads are joined on return before what they refer
  // to is destroyed. The caller can then reuse the page and start the next one.
  std::vector<std::jthread> workers;
  for (size_t w = 0; w < std::min(kWorkers, page.size()); ++w) workers.emplace_back(work);
}

void HealthChecker::CheckOne(const ModuleConnectionInfo& record, Tally& tally) {
  std::chrono::microseconds took{0};
  const bool healthy = Probe(record, took);
  Count(took);
  int failures = 0;
  if (!healthy) {
    const std::optional<HealthEntry> last = store->Get(record.name);
    // Failures add up only at one address: a module that moved starts again at 1. The count stays
    // at INT_MAX instead of overflowing.
    const int before = last && last->At(record) ? last->health.failures : 0;
    failures = before < INT_MAX ? before + 1 : before;
  }
  HealthEntry entry{record.host, record.port, RecordHealth()};
  entry.health.healthy = healthy;
  entry.health.failures = failures;
  entry.health.checked_at_ms = UnixMilliseconds();
  entry.health.latency_us = took.count();
  store->Set(record.name, entry);
  moduleserverlib::Lock guard(tally.lock);
  ++tally.checked;
  if (healthy) return;
  ++tally.failed;
  // At or above the limit, not just equal to it: with a limit of 3, a record spared by a pause at
  // 3 failures is a candidate again at 4.
  if (settings.failuresToRemove > 0 && failures >= settings.failuresToRemove) {
    tally.candidates.push_back(Candidate{record, failures});
  }
}

bool HealthChecker::Probe(const ModuleConnectionInfo& record, std::chrono::microseconds& took) {
  const std::string address = record.host + ":" + std::to_string(record.port);
  moduleserverlib::ProtocolPtr protocol = TakeKept(address);
  const bool reused = protocol != nullptr;
  auto began = std::chrono::steady_clock::now();
  bool timedOut = false;
  bool answered = Ask(protocol, record, timedOut);
  // A kept connection may have been closed by the peer meanwhile: a new
  // one tells. One that timed out tells already.
  if (!answered && reused && !timedOut) {
    // The clock restarts so that the latency covers the new connection's attempt alone. Ask has
    // emptied `protocol`, which makes it connect afresh.
    began = std::chrono::steady_clock::now();
    answered = Ask(protocol, record, timedOut);
  }
  took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  if (answered) Keep(address, std::move(protocol));
  return answered;
}

bool HealthChecker::Ask(moduleserverlib::ProtocolPtr& protocol,
                        const ModuleConnectionInfo& record, bool& timedOut) const {
  try {
    if (!protocol) {
      moduleserverlib::ClientWire wire;
      wire.host = record.host;
      wire.port = record.port;
      wire.service = "StatisticInterface";
      wire.connectTimeoutMs = wire.sendTimeoutMs = wire.receiveTimeoutMs =
          static_cast<int>(timeout.count());
      wire.maxMessageBytes = kMaxAnswerBytes;
      wire.maxStringBytes = kMaxAnswerBytes;
      wire.sockets = moduleserverlib::ClientSockets();
      protocol = moduleserverlib::MakeClientProtocol(wire);
    }
    moduleserverlib::EnsureOpen(protocol);
    StatisticInterfaceClient client(protocol);
    ModuleStatistics statistics;
    client.GetStatistics(statistics);
    return true;
  } catch (...) {
    timedOut = moduleserverlib::ClassifyCurrentException().timedOut;
    protocol.reset();
    return false;
  }
}

// Finds the first bound not below the latency, so a value equal to a bound falls in that bound's
// bucket and one above the last bound in the extra bucket. Failed checks are counted too.
void HealthChecker::Count(std::chrono::microseconds took) {
  const auto bound = std::lower_bound(latencyBounds.begin(), latencyBounds.end(), took.count());
  latencyBuckets[bound - latencyBounds.begin()].fetch_add(1, std::memory_order_relaxed);
  latencySumUs.fetch_add(took.count(), std::memory_order_relaxed);
}

void HealthChecker::Remove(Tally& tally) {
  if (settings.failuresToRemove == 0) return;
  const bool wasPaused = pause.Paused();
  // Called once a round, even without candidates, as each call moves the pause window on. It
  // weighs all failures, not just candidates: under the default rule, 30 failed of 100 checked
  // exceeds 25 and pauses.
  if (pause.Hold(tally.failed, tally.checked)) {
    if (!wasPaused && pausedLine.Count()) {
      Log(Severity::WARNING_,
          "Health removals paused: " + std::to_string(tally.failed) + " of " +
              std::to_string(tally.checked) +
              " records failed their checks at once (the broker may be cut off from their"
              " hosts); removing none until fewer fail");
    }
    return;
  }
  if (wasPaused && resumedLine.Count()) {
    Log(Severity::INFORMATION_, "Health removals resumed: " + std::to_string(tally.failed) +
                                    " of " + std::to_string(tally.checked) +
                                    " records failed their checks");
  }
  size_t removed = 0;
  for (const Candidate& candidate : tally.candidates) {
    const ModuleConnectionInfo& record = candidate.record;
    // A module that registered at another address since its check is kept, and does not count as
    // removed.
    if (!registry->RemoveAt(record.name, record.host, record.port)) continue;
    ++removed;
    store->Erase(record.name);
    Log(Severity::INFORMATION_, "Removed unhealthy [" + Described(record) + "] after " +
                                    std::to_string(candidate.failures) + " failed checks");
  }
  // Feeds the actual removals into the window, so that losses spread over several rounds can still
  // add up to a pause.
  pause.Dropped(removed);
}

void HealthChecker::Sweep() {
  // Names returns a copy, so erasing during the loop is fine.
  for (const std::string& name : store->Names()) {
    ModuleConnectionInfo record;
    const std::optional<HealthEntry> entry = store->Get(name);
    if (entry && registry->Find(name, record) && entry->At(record)) continue;
    store->Erase(name);
  }
  // The round's earlier flush came before these erasures and those of Remove.
  store->Flush();
}

void HealthChecker::Log(int severity, const std::string& text) const {
  if (log) log->Log(severity, text);
}

// The connection leaves the map, so one worker alone uses it until Keep puts it back. `keptCount`
// covers idle connections only, and an address may stay in the map with none.
moduleserverlib::ProtocolPtr HealthChecker::TakeKept(const std::string& address) {
  moduleserverlib::Lock guard(keptLock);
  const auto it = kept.find(address);
  if (it == kept.end()) return nullptr;
  if (it->second.idle.empty()) return nullptr;
  moduleserverlib::ProtocolPtr protocol = std::move(it->second.idle.back());
  it->second.idle.pop_back();
  --keptCount;
  return protocol;
}

void HealthChecker::Keep(const std::string& address, moduleserverlib::ProtocolPtr protocol) {
  {
    moduleserverlib::Lock guard(keptLock);
    if (keptCount < maxKept) {
      Kept& entry = kept[address];
      // This stamp is what spares the address when DropUnused ends the round.
      entry.round = round;
      if (entry.idle.size() < kKeptPerAddress) {
        entry.idle.push_back(std::move(protocol));
        ++keptCount;
        return;
      }
    }
  }
  // Closed outside the lock when it goes here.
}

// Must run after the round's workers are done. An address stamped in round 7 survives the end of
// round 7; if round 8 does not stamp it again, the end of round 8 closes its connections.
void HealthChecker::DropUnused() {
  std::vector<Kept> unused;
  {
    moduleserverlib::Lock guard(keptLock);
    for (auto it = kept.begin(); it != kept.end();) {
      if (it->second.round == round) {
        ++it;
        continue;
      }
      keptCount -= it->second.idle.size();
      unused.push_back(std::move(it->second));
      it = kept.erase(it);
    }
    ++round;
  }
  // Closed here, outside the lock.
}

}  // namespace ovra::brokermodule
