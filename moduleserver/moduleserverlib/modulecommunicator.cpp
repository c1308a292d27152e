#include "moduleserver/modulecommunicator.h"

#include "moduleserver/diagnostics/exception.h"

namespace ovra::moduleserverlib {

namespace {

// The name and the lines a missing object is reported with; peers and logs
// identify the getter by them.
constexpr const char* kSource = "modulecommunicator.cpp";

// `line` is the number put in the report, not a position in the source: the getters pass fixed
// values, which must stay as they are when code moves.
template <typename T>
std::shared_ptr<T> Checked(const std::shared_ptr<T>& pointer, int line) {
  CheckNotNull(pointer, kSource, line, "");
  return pointer;
}

}  // namespace

std::shared_ptr<Logger> ModuleCommunicator::GetInterfaceCallLog() const {
  return Checked(interfaceCallLog, 99);
}

std::shared_ptr<Logger> ModuleCommunicator::GetLogger() const { return Checked(logger, 105); }

std::shared_ptr<CallStatistics> ModuleCommunicator::GetCallStatistics() const {
  return Checked(statistics, 111);
}

std::shared_ptr<BrokerCache> ModuleCommunicator::GetBrokerCache() const {
  return Checked(brokerCache, 117);
}

std::shared_ptr<ClientFactory> ModuleCommunicator::GetClientFactory() const {
  return Checked(clientFactory, 129);
}

std::shared_ptr<SubscriberList> ModuleCommunicator::GetSubscribers() const {
  return Checked(subscribers, 141);
}

std::optional<PeerIdentity> ModuleCommunicator::CurrentCaller() const {
  // Not an error: a host that sets no caller identities simply has none to tell.
  if (!callerIdentities) return std::nullopt;
  return callerIdentities->Current();
}

}  // namespace ovra::moduleserverlib
