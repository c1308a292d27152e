/*
 * Keeps subscribers in a list for their order and in a hash index that maps each caller to its
 * list position. Adding and removing change both under one lock, so the two hold the same callers.
 * Refused registrations leave both untouched and are reported by log line, not to the caller.
 */
#include "moduleserverlib/shared/subscriberlist.h"

#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/diagnostics/modulelog.h"
#include "moduleserver/wire/records.h"

namespace ovra::moduleserverlib {

namespace {

// The host is the peer's text: escaped so it cannot start a forged line.
std::string Address(const Caller& caller) {
  return EscapeForLog(caller.host) + ":" + std::to_string(caller.port);
}

}  // namespace

SubscriberList::SubscriberList(size_t maxSubscribers, const Clock& clock)
    : maxSubscribers(maxSubscribers), longHost(clock) {}

void SubscriberList::AddSubscriber(const Caller& caller) {
  // Checked before the lock, as it touches neither container. A zero from Count() means no line
  // for this event.
  if (caller.host.size() > kMaxHostBytes) {
    if (const uint64_t events = longHost.Count()) {
      ModuleLog::Instance().Log(
          Severity::WARNING_,
          ThrottledText("Subscriber host longer than " + std::to_string(kMaxHostBytes) +
                            " bytes passed to Register (call ignored): " + Address(caller),
                        events));
    }
    return;
  }
  Lock<Mutex> guard(lock);
  if (index.contains(caller)) return;
  if (subscribers.size() >= maxSubscribers) {
    // Counts refused registrations, not distinct callers: the same caller refused twice adds two,
    // but only the first refusal is logged.
    if (refusedForBound++ == 0) {
      ModuleLog::Instance().Log(Severity::WARNING_,
                                "Subscriber bound of " + std::to_string(maxSubscribers) +
                                    " reached; further subscribers are not kept (call ignored): " +
                                    Address(caller));
    }
    return;
  }
  subscribers.push_back(caller);
  // List iterators stay valid while other entries come and go, so the index can keep them.
  index.emplace(caller, std::prev(subscribers.end()));
  ModuleLog::Instance().Log(Severity::INFORMATION_, "Registered " + Address(caller));
}

void SubscriberList::RemoveSubscriber(const Caller& caller) {
  const Caller removed = caller;  // the argument may be an entry of the list
  Lock<Mutex> guard(lock);
  if (auto it = index.find(removed); it != index.end()) {
    // The list entry goes first, because its position is read from the index entry erased next.
    subscribers.erase(it->second);
    index.erase(it);
  }
  ModuleLog::Instance().Log(Severity::INFORMATION_, "Unregistered " + Address(removed));
}

// Returns a copy, so the caller can go through it without holding the lock.
std::vector<Caller> SubscriberList::GetSubscribers() const {
  Lock<Mutex> guard(lock);
  return {subscribers.begin(), subscribers.end()};
}

uint64_t SubscriberList::GetRefusedForBound() const {
  Lock<Mutex> guard(lock);
  return refusedForBound;
}

}  // namespace ovra::moduleserverlib
