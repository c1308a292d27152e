/*
 * Answers administrative queries about the broker's registry: paged listings, counters and waits
 * for changes. Each call reaches the registry through the broker handler, so it sees the same
 * records the broker serves. A RegistryError caught while listing or counting becomes the answer's
 * problem text, escaped for logging, instead of failing the call. The health checker is optional,
 * and so is the registry's change feed.
 */
#include "broker/brokeradmininterfacehandler.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "broker/changefeed.h"
#include "moduleserver/diagnostics/logescape.h"

namespace ovra::brokermodule {

BrokerAdminInterfaceHandler::BrokerAdminInterfaceHandler(
    std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
    std::shared_ptr<const BrokerModuleInterfaceHandler> broker,
    const moduleserverlib::Clock& clock, std::shared_ptr<const HealthChecker> health)
    : BrokerAdminInterfaceHandlerBase(std::move(communicator)),
      broker(std::move(broker)),
      health(std::move(health)),
      failedList(clock) {
  // The parameter of the same name has been moved from by now, so the check must go through this->
  // to see the member.
  if (!this->broker) throw std::invalid_argument("BrokerAdminInterfaceHandler needs a broker");
}

void BrokerAdminInterfaceHandler::HandleList(RegistrationPage& result, const std::string& prefix,
                                             const std::string& after, int32_t limit) {
  result = RegistrationPage();
  try {
    // The revision is read before the records: a change landing between the two steps is then
    // newer than the reported revision, so a watch continuing from it can still see that change.
    if (const ChangeFeed* feed = broker->GetRegistry()->Changes()) result.revision = feed->Revision();
    result.records =
        broker->GetRegistry()->List(prefix, after, static_cast<size_t>(limit), result.more);
    if (health) {
      for (const ModuleConnectionInfo& record : result.records) {
        if (auto found = health->HealthOf(record)) result.health.emplace(record.name, *found);
      }
    }
  } catch (const RegistryError& error) {
    // Drops a partly built page, so that a problem never comes with records or a promise of more.
    result.records.clear();
    result.more = false;
    result.problem = moduleserverlib::EscapeForLog(error.what());
    // A zero count means no line is due now; the caller gets the problem text either way.
    if (const uint64_t events = failedList.Count()) {
      Log(moduleserverlib::ThrottledText("Registry failed in List: " + result.problem, events),
          Severity::ERROR_);
    }
  }
}

void BrokerAdminInterfaceHandler::HandleGetCounters(RegistryCounters& result) {
  const Registry& registry = *broker->GetRegistry();
  result = RegistryCounters();
  // Capped before the cast: a 64-bit SIZE_MAX would otherwise turn into -1, and is reported as
  // 9223372036854775807 instead.
  result.max_records = static_cast<int64_t>(std::min<size_t>(registry.MaxRecords(), INT64_MAX));
  result.refused_registrations = static_cast<int64_t>(broker->RefusedRegistrations());
  result.registry_failures = static_cast<int64_t>(broker->RegistryFailures());
  result.refused_changes = static_cast<int64_t>(broker->RefusedChanges());
  const BackendCounters backend = registry.Backend();
  result.pending_writes = static_cast<int64_t>(backend.pendingWrites);
  result.superseded_writes = static_cast<int64_t>(backend.supersededWrites);
  result.watch_losses = static_cast<int64_t>(backend.watchLosses);
  result.space_alarms = static_cast<int64_t>(backend.spaceAlarms);
  if (const ChangeFeed* feed = registry.Changes()) {
    result.watchers = static_cast<int64_t>(feed->Watchers());
  }
  if (health) {
    result.unhealthy_records = static_cast<int64_t>(health->Unhealthy());
    CheckLatencies latencies = health->Latencies();
    result.check_latency_buckets = std::move(latencies.buckets);
    result.check_latency_sum_us = latencies.sumUs;
  }
  // Asked last, so that if the registry fails here the counters filled in above still reach the
  // caller.
  try {
    result.records = static_cast<int64_t>(registry.Size());
    result.problem = moduleserverlib::EscapeForLog(registry.SyncProblem());
  } catch (const RegistryError& error) {
    result.problem = moduleserverlib::EscapeForLog(error.what());
  }
}

void BrokerAdminInterfaceHandler::HandleWatch(WatchAnswer& result, const std::string& prefix,
                                              int64_t after_revision, int32_t wait_ms) {
  ChangeFeed* feed = broker->GetRegistry()->Changes();
  if (!feed) {
    result = WatchAnswer();
    result.problem = "this registry cannot be watched";
    return;
  }
  // Passing the stop token lets the wait end early on a stop, rather than hold the serving thread
  // for all of wait_ms.
  result = feed->Watch(prefix, after_revision, std::chrono::milliseconds(wait_ms),
                       LockCommunicator()->StopToken());
}

}  // namespace ovra::brokermodule
