/*
 * Runs a thread that puts the module's record at a broker and then keeps looking whether it is
 * still there. Run sets the pace, KeepRegistered does one exchange with the broker in use, and
 * CheckRecord and LeaveOrTakeBack decide what a found record calls for. With several brokers, a
 * failed exchange moves `current` to the next one. The thread changes that index without a lock,
 * so Stop must join the thread before it reads the index to unregister.
 */
#include "host/app/registrationkeeper.h"

#include <algorithm>
#include <stdexcept>

#include "client/brokerclient.h"
#include "client/serviceconnection.h"
#include "moduleserver/diagnostics/logescape.h"

namespace ovra::host {

namespace {

using moduleserverlib::EscapeForLog;

constexpr std::chrono::milliseconds kFirstRetryPause(250);

}  // namespace

RegistrationKeeper::RegistrationKeeper(std::vector<client::Address> brokers,
                                       const ModuleConnectionInfo& own,
                                       std::shared_ptr<moduleserverlib::Logger> log,
                                       std::chrono::milliseconds checkInterval, bool renew,
                                       const moduleserverlib::Clock& clock)
    : brokers(std::move(brokers)),
      own(own),
      log(std::move(log)),
      checkInterval(checkInterval),
      renew(renew),
      clock(clock) {
  // Tests the member, as the parameter has been moved from. With an empty list, brokers[current]
  // would have no element and Run would take a remainder by zero.
  if (this->brokers.empty()) throw std::invalid_argument("RegistrationKeeper needs a broker");
}

RegistrationKeeper::~RegistrationKeeper() { Stop(); }

void RegistrationKeeper::Start() {
  thread = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void RegistrationKeeper::Stop() {
  // Not joinable means never started or already stopped, so the destructor can follow an explicit
  // Stop without sending a second Unregister.
  if (!thread.joinable()) return;
  thread.request_stop();
  thread.join();
  if (!everRegistered) return;
  const client::Address& broker = brokers[current];
  try {
    // A newer instance may have taken the name meanwhile; its record stays.
    if (!SameRecord(client::BrokerGetInfo(broker, own.name), own)) return;
    client::BrokerUnregister(broker, own.name);
    log->Log(Severity::INFORMATION_,
             "Unregistered " + own.name + " at broker " + client::ToString(broker));
  } catch (const std::exception& e) {
    log->Log(Severity::WARNING_, "Could not unregister " + own.name + " at broker " +
                                     client::ToString(broker) + ": " +
                                     EscapeForLog(e.what(), moduleserverlib::kLoggedMessageBytes));
  }
}

void RegistrationKeeper::Run(std::stop_token stop) {
  bool registered = false;
  // The minimum matters for a check interval under 250 ms: a retry then pauses no longer than a
  // normal check.
  std::chrono::milliseconds retryPause = std::min(kFirstRetryPause, checkInterval);
  size_t unanswered = 0;  // brokers in a row that did not answer
  while (true) {
    const bool answered = KeepRegistered(registered);
    unanswered = answered ? 0 : unanswered + 1;
    // The next listed broker is tried at once; the pause comes after a round.
    if (unanswered % brokers.size() != 0) {
      // With three brokers, failures 1 and 2 go on at once and the third falls through to the
      // pause below; with a single broker each failure pauses, as n % 1 is 0. The zero pause is
      // still needed, as it lets a stop end the loop.
      if (!Pause(std::chrono::milliseconds::zero(), stop)) return;
      continue;
    }
    const std::chrono::milliseconds pause = answered ? checkInterval : retryPause;
    // With a check interval of 2000 ms, failed rounds pause 250, 500, 1000, 2000 and again 2000
    // ms; an answer sets the next retry back to 250.
    retryPause = answered ? std::min(kFirstRetryPause, checkInterval)
                          : std::min(retryPause * 2, checkInterval);
    if (!Pause(pause, stop)) return;
  }
}

bool RegistrationKeeper::KeepRegistered(bool& registered) {
  const client::Address& broker = brokers[current];
  try {
    // The first registration takes the name over; later ones only fill a
    // gap, or renew the record.
    if (registered) {
      // `registered` stays true across a change of broker, so the next broker is asked first and
      // another host's record found there is not simply overwritten.
      const RegistrationStep step = CheckRecord(client::BrokerGetInfo(broker, own.name));
      if (step == RegistrationStep::kRenew) client::BrokerRegister(broker, own);
      if (step != RegistrationStep::kRegister) return true;
    }
    client::BrokerRegister(broker, own);
    // Set only once BrokerRegister has returned: when the first registration throws, the next try
    // registers again without asking GetInfo.
    registered = true;
    everRegistered = true;
    log->Log(Severity::INFORMATION_,
             "Registered " + DescribeRecord(own) + " at broker " + client::ToString(broker));
    return true;
  } catch (const std::exception& e) {
    BrokerFailed(e);
    return false;
  }
}

void RegistrationKeeper::BrokerFailed(const std::exception& failure) {
  const std::string failed = client::ToString(brokers[current]);
  if (brokers.size() == 1) {
    log->Log(Severity::WARNING_,
             "Broker " + failed + " not reachable (" +
                 EscapeForLog(failure.what(), moduleserverlib::kLoggedMessageBytes) +
                 "); trying again");
    return;
  }
  current = (current + 1) % brokers.size();
  log->Log(Severity::WARNING_,
           "Broker " + failed + " not reachable (" +
               EscapeForLog(failure.what(), moduleserverlib::kLoggedMessageBytes) +
               "); moving on to broker " + ToString(brokers[current]));
}

RegistrationStep RegistrationKeeper::CheckRecord(const ModuleConnectionInfo& found) {
  const RegistrationStep step = DecideRegistrationStep(found, own, renew);
  if (step == RegistrationStep::kLeave) return LeaveOrTakeBack(found);
  // Forgetting the holder makes a later return of the same host count as new: it is warned about
  // again and its silent checks start from 0.
  holder = ModuleConnectionInfo();
  silentChecks = 0;
  if (step != RegistrationStep::kRegister) return step;
  log->Log(Severity::WARNING_, "Broker " + client::ToString(brokers[current]) +
                                   " has no record of " + EscapeForLog(own.name) +
                                   "; registering " + DescribeRecord(own) + " again");
  return step;
}

RegistrationStep RegistrationKeeper::LeaveOrTakeBack(const ModuleConnectionInfo& found) {
  const std::string broker = client::ToString(brokers[current]);
  if (!SameRecord(found, holder)) {
    holder = found;
    silentChecks = 0;
    log->Log(Severity::WARNING_, "Broker " + broker + " has " + DescribeRecord(found) + ", not " +
                                     DescribeRecord(own) + "; leaving the name to that host");
  }
  // One connection that opens wipes the count, so only silent checks with no success between them
  // add up.
  if (client::ConnectionOpens(client::Address{found.host, found.port})) {
    silentChecks = 0;
    return RegistrationStep::kLeave;
  }
  // With kSilentChecks at 3, the first and second silent check leave the name alone and the third
  // takes it back.
  if (++silentChecks < kSilentChecks) return RegistrationStep::kLeave;
  log->Log(Severity::WARNING_, "Broker " + broker + " has " + DescribeRecord(found) +
                                   ", which did not answer " + std::to_string(kSilentChecks) +
                                   " checks in a row; registering " + DescribeRecord(own) +
                                   " again");
  holder = ModuleConnectionInfo();
  silentChecks = 0;
  return RegistrationStep::kRegister;
}

bool RegistrationKeeper::Pause(std::chrono::milliseconds pause, std::stop_token stop) const {
  return clock.SleepUntil(clock.Now() + pause, stop);
}

}  // namespace ovra::host
