// SubscriberList: the modules subscribed to this module's notifications, in
// order of registration, no two with equal host and port, at most a bound of
// them. A hash index answers membership, so a new subscriber costs the same
// however many there are. Made by the host and shared through the
// communicator. Thread safe: the lock is held for the whole search, change
// and log line, so log lines follow the order of changes.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <vector>

#include "moduleserver_types.h"
#include "moduleserver/diagnostics/logthrottle.h"
#include "moduleserverlib/shared/callerhash.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::moduleserverlib {

class SubscriberList {
 public:
  // Far more modules than one system runs; each subscriber costs a
  // notification per event, so the bound is also a bound on that work.
  static constexpr size_t kMaxSubscribers = 10000;

  // `clock` times the throttle of the warnings.
  explicit SubscriberList(size_t maxSubscribers = kMaxSubscribers,
                          const Clock& clock = Clock::Steady());
  virtual ~SubscriberList() = default;
  SubscriberList(const SubscriberList&) = delete;
  SubscriberList& operator=(const SubscriberList&) = delete;

  // Appends the caller unless present; logs "Registered host:port" when added.
  // A caller whose host is longer than kMaxHostBytes is not kept (a WARNING_
  // with "(call ignored)", throttled by a LogThrottle); nor is a new one once the bound is reached
  // (a WARNING_ the first time the bound refuses one).
  void AddSubscriber(const Caller& caller);

  // Removes the caller if present; always logs "Unregistered host:port".
  void RemoveSubscriber(const Caller& caller);

  std::vector<Caller> GetSubscribers() const;

  // Registrations not kept because the bound was reached.
  uint64_t GetRefusedForBound() const;

 private:
  const size_t maxSubscribers;
  LogThrottle longHost;

  mutable Mutex lock;
  std::list<Caller> subscribers GUARDED_BY(lock);  // in order of registration
  std::unordered_map<Caller, std::list<Caller>::iterator, CallerHash> index GUARDED_BY(lock);
  uint64_t refusedForBound GUARDED_BY(lock) = 0;
};

}  // namespace ovra::moduleserverlib
