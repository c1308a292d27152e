// SubscriberList: the modules subscribed to this module's notifications, in
// order of registration, no two with equal host and port. Made by the host and
// shared through the communicator. Thread safe: the lock is held for the whole
// search, change and log line, so log lines follow the order of changes.
#pragma once

#include <mutex>
#include <vector>

#include "moduleserver_types.h"

namespace ovra::moduleserverlib {

class SubscriberList {
 public:
  SubscriberList() = default;
  virtual ~SubscriberList() = default;
  SubscriberList(const SubscriberList&) = delete;
  SubscriberList& operator=(const SubscriberList&) = delete;

  // Appends the caller unless present; logs "Registered host:port" when added.
  void AddSubscriber(const Caller& caller);

  // Removes the caller if present; always logs "Unregistered host:port".
  void RemoveSubscriber(const Caller& caller);

  std::vector<Caller> GetSubscribers() const;

 private:
  mutable std::mutex lock;  // guards subscribers
  std::vector<Caller> subscribers;
};

}  // namespace ovra::moduleserverlib
