// BrokerThriftCall<Client>: an outbound call whose target is found through
// the broker: first in the shared BrokerCache, and when the target has no
// address there or its address does not open, by asking the broker's GetInfo
// over the broker record's pooled connections. Owned and used by one thread;
// the cache and the pools it touches guard themselves.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "BrokerModuleInterface.h"
#include "moduleserverlib/diagnostics/modulelog.h"
#include "moduleserverlib/outbound/brokercache.h"
#include "moduleserverlib/outbound/thriftcall.h"

namespace ovra::moduleserverlib {

inline constexpr const char* kBrokerInterfaceName = "BrokerModuleInterface";

template <class Client>
class BrokerThriftCall : public ThriftCall<Client> {
 public:
  // `brokerCache` may be empty: then every lookup asks the broker.
  BrokerThriftCall(const ModuleConnection& broker, const ModuleConnection& target,
                   const std::string& interfaceName, std::shared_ptr<BrokerCache> brokerCache);

  // Resolves `target` in the cache and opens it; when that fails, looks it up
  // at the broker and opens the answer. After RequireLookup, a named target
  // is looked up at the broker first, whatever the cache holds.
  void OpenTransport() override;

  std::string GetInterfaceName() const override { return kBrokerInterfaceName; }

  // Replaces `target` with the broker's complete answer for its name and
  // caches it. Throws the COMMUNICATION_ERROR Exception on any failure.
  void BrokerLookup();

 protected:
  // The next OpenTransport skips the cache for a named target: its cached
  // address answered wrongly, possibly because another program took it over.
  void RequireLookup() { lookupFirst = true; }

  std::shared_ptr<BrokerCache> brokerCache;
  std::shared_ptr<BrokerModuleInterfaceClient> brokerClient;

 private:
  // Runs one step of the lookup, turning what it throws into the lookup's
  // COMMUNICATION_ERROR about `target`.
  template <class Step>
  void LookupStep(int line, Step&& step);

  Exception LookupError(const ModuleConnection& record, const std::string& detail, int line) const;

  bool lookupFirst = false;
};

template <class Client>
BrokerThriftCall<Client>::BrokerThriftCall(const ModuleConnection& broker,
                                           const ModuleConnection& target,
                                           const std::string& interfaceName,
                                           std::shared_ptr<BrokerCache> brokerCache)
    : ThriftCall<Client>(broker, target, interfaceName), brokerCache(std::move(brokerCache)) {}

template <class Client>
void BrokerThriftCall<Client>::OpenTransport() {
  if (lookupFirst && this->target.HasName()) {
    lookupFirst = false;
    BrokerLookup();
    this->TryOpenTransport(false);
    return;
  }
  if (brokerCache) {
    brokerCache->Resolve(this->target);
  } else if (this->interfaceName != kBrokerInterfaceName) {
    ModuleLog::Instance().Log(Severity::DEBUG_, "No broker cache");
  }
  if (this->TryOpenTransport(true)) return;
  BrokerLookup();
  this->TryOpenTransport(false);
}

template <class Client>
void BrokerThriftCall<Client>::BrokerLookup() {
  if (!this->target.HasName()) {
    throw LookupError(this->brokerConnection, "Unable to lookup due to empty target name",
                      __LINE__);
  }
  ModuleConnectionInfo answer;
  ProtocolPtr protocol;
  LookupStep(__LINE__, [&] {
    protocol = this->brokerConnection.GetConnection(kBrokerInterfaceName);
    brokerClient = std::make_shared<BrokerModuleInterfaceClient>(protocol);
    EnsureOpen(protocol);
  });
  LookupStep(__LINE__, [&] { brokerClient->GetInfo(answer, this->target.info.name); });
  LookupStep(__LINE__, [&] { this->brokerConnection.ReturnConnection(protocol); });
  brokerClient.reset();

  ModuleConnection record(answer);
  record.interfaceName = this->interfaceName;
  if (!record.IsComplete()) {
    throw LookupError(this->brokerConnection, "Failed to lookup \"" + this->target.info.name + "\"",
                      __LINE__);
  }
  this->target = record;
  if (brokerCache) brokerCache->Add(this->target);
}

template <class Client>
template <class Step>
void BrokerThriftCall<Client>::LookupStep(int line, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    // A broken broker connection suggests its idle siblings are stale too
    // (the broker restarted): drop them so the next lookup connects anew.
    this->brokerConnection.ClearConnections();
    throw LookupError(this->target, e.what(), line);
  } catch (...) {
    this->brokerConnection.ClearConnections();
    throw LookupError(this->target, "Unknown communication error", line);
  }
}

template <class Client>
Exception BrokerThriftCall<Client>::LookupError(const ModuleConnection& record,
                                                const std::string& detail, int line) const {
  return CommunicationError(record, GetInterfaceName(), detail,
                            OperationText("BrokerThriftCall", typeid(Client), "BrokerLookup"),
                            line);
}

}  // namespace ovra::moduleserverlib
