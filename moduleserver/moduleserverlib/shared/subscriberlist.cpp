#include "moduleserverlib/shared/subscriberlist.h"

#include <algorithm>

#include "moduleserverlib/diagnostics/logescape.h"
#include "moduleserverlib/diagnostics/modulelog.h"

namespace ovra::moduleserverlib {

namespace {

// The host is the peer's text: escaped so it cannot start a forged line.
std::string Address(const Caller& caller) {
  return EscapeForLog(caller.host) + ":" + std::to_string(caller.port);
}

}  // namespace

void SubscriberList::AddSubscriber(const Caller& caller) {
  std::lock_guard<std::mutex> guard(lock);
  if (std::find(subscribers.begin(), subscribers.end(), caller) != subscribers.end()) return;
  subscribers.push_back(caller);
  ModuleLog::Instance().Log(Severity::INFORMATION_, "Registered " + Address(caller));
}

void SubscriberList::RemoveSubscriber(const Caller& caller) {
  const Caller removed = caller;  // the argument may be an entry of the list
  std::lock_guard<std::mutex> guard(lock);
  subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), removed),
                    subscribers.end());
  ModuleLog::Instance().Log(Severity::INFORMATION_, "Unregistered " + Address(removed));
}

std::vector<Caller> SubscriberList::GetSubscribers() const {
  std::lock_guard<std::mutex> guard(lock);
  return subscribers;
}

}  // namespace ovra::moduleserverlib
