// BrokerList: the brokers a module host was given, in order, and the one
// that broker lookups use now. A lookup that gets no answer from the one in
// use moves the list on to the next listed (round and round), for itself and
// for the lookups after it. Each broker keeps its own pool of connections.
// Made by the host and reached through the communicator's broker record
// (ModuleConnection::brokerList). Thread safe: the records are constant and
// the broker in use is an atomic index.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "moduleserver/outbound/moduleconnection.h"

namespace ovra::moduleserverlib {

class BrokerList {
 public:
  // `brokers` must not be empty (else std::invalid_argument).
  explicit BrokerList(const std::vector<ModuleConnectionInfo>& brokers);
  BrokerList(const BrokerList&) = delete;
  BrokerList& operator=(const BrokerList&) = delete;

  size_t Size() const { return brokers.size(); }

  // The broker in use: its record, sharing its pool, without a brokerList.
  ModuleConnection InUse() const;

  // `failed`, a record InUse returned, did not answer: unless another lookup
  // has moved on from it already, the next listed broker is in use from now.
  // Returns the broker in use.
  ModuleConnection MoveOn(const ModuleConnection& failed);

 private:
  const std::vector<ModuleConnection> brokers;
  std::atomic<size_t> inUse{0};
};

}  // namespace ovra::moduleserverlib
