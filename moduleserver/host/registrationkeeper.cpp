#include "host/registrationkeeper.h"

#include <algorithm>

#include "host/brokerclient.h"

namespace ovra::host {

namespace {

constexpr std::chrono::milliseconds kFirstRetryPause(250);

bool SameRecord(const ModuleConnectionInfo& a, const ModuleConnectionInfo& b) {
  return a.name == b.name && a.host == b.host && a.port == b.port && a.mode == b.mode;
}

std::string Describe(const ModuleConnectionInfo& info) {
  return info.name + " at " + info.host + ":" + std::to_string(info.port);
}

}  // namespace

RegistrationKeeper::RegistrationKeeper(const Address& broker, const ModuleConnectionInfo& own,
                                       std::shared_ptr<moduleserverlib::Logger> log,
                                       std::chrono::milliseconds checkInterval)
    : broker(broker), own(own), log(std::move(log)), checkInterval(checkInterval) {}

RegistrationKeeper::~RegistrationKeeper() { Stop(); }

void RegistrationKeeper::Start() { thread = std::thread(&RegistrationKeeper::Run, this); }

void RegistrationKeeper::Stop() {
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(lock);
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
    const std::chrono::milliseconds pause = answered ? checkInterval : retryPause;
    retryPause = answered ? std::min(kFirstRetryPause, checkInterval)
                          : std::min(retryPause * 2, checkInterval);
    if (!Pause(pause)) return;
  }
}

bool RegistrationKeeper::KeepRegistered(bool& registered) {
  try {
    if (registered) {
      const ModuleConnectionInfo found = BrokerGetInfo(broker, own.name);
      if (SameRecord(found, own)) return true;
      log->Log(Severity::WARNING_,
               "Broker " + ToString(broker) + " has " +
                   (found.name.empty() ? "no record of " + own.name : Describe(found)) +
                   "; registering " + Describe(own) + " again");
    }
    BrokerRegister(broker, own);
    registered = true;
    everRegistered = true;
    log->Log(Severity::INFORMATION_,
             "Registered " + Describe(own) + " at broker " + ToString(broker));
    return true;
  } catch (const std::exception& e) {
    log->Log(Severity::WARNING_, "Broker " + ToString(broker) + " not reachable (" + e.what() +
                                     "); trying again");
    return false;
  }
}

bool RegistrationKeeper::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> guard(lock);
  return !wake.wait_for(guard, pause, [this] { return stopping; });
}

}  // namespace ovra::host
