#include "moduleserver/outbound/brokerlist.h"

#include <stdexcept>

namespace ovra::moduleserverlib {

namespace {

std::vector<ModuleConnection> Records(const std::vector<ModuleConnectionInfo>& brokers) {
  // An empty list would make the modulo by brokers.size() a division by zero.
  if (brokers.empty()) throw std::invalid_argument("BrokerList needs a broker");
  return std::vector<ModuleConnection>(brokers.begin(), brokers.end());
}

}  // namespace

BrokerList::BrokerList(const std::vector<ModuleConnectionInfo>& brokers)
    : brokers(Records(brokers)) {}

ModuleConnection BrokerList::InUse() const {
  return brokers[inUse.load(std::memory_order_relaxed) % brokers.size()];
}

ModuleConnection BrokerList::MoveOn(const ModuleConnection& failed) {
  for (size_t index = 0; index < brokers.size(); ++index) {
    // The shared pool identifies the record, even if two listed brokers have the same address.
    if (brokers[index].pool != failed.pool) continue;
    // With three brokers and index 2 failed, the index wraps to 0; a second thread reporting 2
    // finds 0 there and gets broker 0.
    size_t expected = index;
    // Lost to another lookup that moved on first: its choice stands.
    inUse.compare_exchange_strong(expected, (index + 1) % brokers.size(),
                                  std::memory_order_relaxed);
    break;
  }
  return InUse();
}

}  // namespace ovra::moduleserverlib
