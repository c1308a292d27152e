/*
 * Keeps one module's record at the broker from a background thread. In each round Run calls
 * KeepRegistered, which registers at first and later fetches the broker's record and lets
 * RegisterAgain decide; Pause then sleeps until the next round or until Stop. Stop joins the
 * thread before it reads everRegistered and unregisters, so no round can register the name again
 * afterwards.
 */
#include "host/registrationkeeper.h"

#include <algorithm>

#include "host/brokerclient.h"
#include "host/registrationcheck.h"
#include "moduleserverlib/diagnostics/logescape.h"

namespace ovra::host {

namespace {

using moduleserverlib::EscapeForLog;

constexpr std::chrono::milliseconds kFirstRetryPause(250);

}  // namespace

RegistrationKeeper::RegistrationKeeper(const Address& broker, const ModuleConnectionInfo& own,
                                       std::shared_ptr<moduleserverlib::Logger> log,
                                       std::chrono::milliseconds checkInterval)
    : broker(broker), own(own), log(std::move(log)), checkInterval(checkInterval) {}

RegistrationKeeper::~RegistrationKeeper() { Stop(); }

// Not to be called while an earlier thread is still joinable: assigning over a joinable
// std::thread terminates the process.
void RegistrationKeeper::Start() { thread = std::thread(&RegistrationKeeper::Run, this); }

void RegistrationKeeper::Stop() {
  // Covers a keeper that was never started and a repeated Stop, such as the destructor's after an
  // explicit one.
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Set under the lock, so it cannot fall between Pause's test and its sleep, where the wake-up
    // would be lost.
    stopping = true;
  }
  wake.notify_all();
  thread.join();
  if (!everRegistered) return;
  try {
    // A newer instance may have taken the name meanwhile; its record stays.
    if (!SameRecord(BrokerGetInfo(broker, own.name), own)) return;
    BrokerUnregister(broker, own.name);
    log->Log(Severity::INFORMATION_, "Unregistered " + own.name + " at broker " + ToString(broker));
  } catch (const std::exception& e) {
    log->Log(Severity::WARNING_, "Could not unregister " + own.name + " at broker " +
                                     ToString(broker) + ": " + e.what());
  }
}

void RegistrationKeeper::Run() {
  bool registered = false;
  std::chrono::milliseconds retryPause = std::min(kFirstRetryPause, checkInterval);
  while (true) {
    const bool answered = KeepRegistered(registered);
    // Failures in a row double the pause up to checkInterval: with 5000 ms the pauses are 250,
    // 500, 1000, 2000, 4000, then 5000. An answer sets the next retry back to the first pause.
    const std::chrono::milliseconds pause = answered ? checkInterval : retryPause;
    retryPause = answered ? std::min(kFirstRetryPause, checkInterval)
                          : std::min(retryPause * 2, checkInterval);
    if (!Pause(pause)) return;
  }
}

bool RegistrationKeeper::KeepRegistered(bool& registered) {
  try {
    // The first registration takes the name over; later ones only fill a gap.
    if (registered && !RegisterAgain(BrokerGetInfo(broker, own.name))) return true;
    BrokerRegister(broker, own);
    registered = true;
    everRegistered = true;
    log->Log(Severity::INFORMATION_,
             "Registered " + DescribeRecord(own) + " at broker " + ToString(broker));
    return true;
  } catch (const std::exception& e) {
    log->Log(Severity::WARNING_, "Broker " + ToString(broker) + " not reachable (" + e.what() +
                                     "); trying again");
    return false;
  }
}

// `holder` is the foreign record last reported, so the same one is logged once and not at each
// check. Any other step clears it, and a foreign record found later is reported anew.
bool RegistrationKeeper::RegisterAgain(const ModuleConnectionInfo& found) {
  const RegistrationStep step = DecideRegistrationStep(found, own);
  if (step != RegistrationStep::kLeave) {
    holder = ModuleConnectionInfo();
  } else if (!SameRecord(found, holder)) {
    holder = found;
    log->Log(Severity::WARNING_, "Broker " + ToString(broker) + " has " + DescribeRecord(found) +
                                     ", not " + DescribeRecord(own) +
                                     "; leaving the name to that host");
  }
  if (step != RegistrationStep::kRegister) return false;
  log->Log(Severity::WARNING_, "Broker " + ToString(broker) + " has no record of " +
                                   EscapeForLog(own.name) + "; registering " +
                                   DescribeRecord(own) + " again");
  return true;
}

bool RegistrationKeeper::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> guard(lock);
  // The predicate is tested before the first sleep too, so an earlier Stop ends the pause at once.
  // The result is false when stopping, true when the time has passed.
  return !wake.wait_for(guard, pause, [this] { return stopping; });
}

}  // namespace ovra::host
