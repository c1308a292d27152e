// BrokerThriftCall<Client>: an outbound call whose target is found through
// the broker: first in the shared BrokerCache, and when the target has no
// address there or its address does not open, by asking the broker's GetInfo
// over the broker record's pooled connections (a pooled one that fails as a
// stale one does is given up for one new connection). When the broker record
// carries a BrokerList, the lookup asks the broker in use, and when that one
// does not answer, the next listed ones in turn, each once. Owned and used by
// one thread; the cache, the list and the pools it touches guard themselves.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>

#include "BrokerModuleInterface.h"
#include "moduleserver/diagnostics/exceptionclass.h"
#include "moduleserver/diagnostics/logescape.h"
#include "moduleserver/diagnostics/modulelog.h"
#include "moduleserver/outbound/brokercache.h"
#include "moduleserver/outbound/brokerlist.h"
#include "moduleserver/outbound/thriftcall.h"

namespace ovra::moduleserverlib {

inline constexpr const char* kBrokerInterfaceName = "BrokerModuleInterface";

template <class Client>
class BrokerThriftCall : public ThriftCall<Client> {
 public:
  // `brokerCache` may be empty: then every lookup asks the broker.
  BrokerThriftCall(const ModuleConnection& broker, const ModuleConnection& target,
                   std::string interfaceName, std::shared_ptr<BrokerCache> brokerCache);

  // Resolves `target` in the cache and opens it; when that fails, looks it up
  // at the broker and opens the answer. After RequireLookup, see OpenAgain.
  void OpenTransport() override;

  std::string GetInterfaceName() const override { return kBrokerInterfaceName; }

  // Replaces `target` with the broker's complete answer for its name and
  // caches it. Throws the COMMUNICATION_ERROR Exception on any failure and
  // then leaves `target` as it was.
  void BrokerLookup();

  // The next OpenTransport of a named target asks the broker first: the
  // target's address stopped serving, possibly because the module moved or
  // another program took its port over. When the broker cannot answer or
  // names the same address, that address is tried once more on a new
  // connection.
  void RequireLookup() { lookupFirst = true; }

 protected:
  std::shared_ptr<BrokerCache> brokerCache;

 private:
  // Opens the broker's answer when it names another address. When the lookup
  // fails or names the same address, opens the address already found on a
  // new connection, as a plain second attempt would; without an address
  // found, the lookup's failure is thrown.
  void OpenAgain();

  // Asks the broker in use; given a BrokerList, the next listed ones in
  // turn while they do not answer. Throws the last one's failure.
  void AskBrokers(ModuleConnectionInfo& answer);

  // Asks the broker record's broker, on a pooled connection first.
  void AskBroker(ModuleConnectionInfo& answer);

  // Asks the broker on `protocol` and hands the connection back. True when
  // asked; false when `mayBeStale` and the connection failed as one does
  // that went stale while idle (the broker restarted or closed it).
  bool AskBroker(const ProtocolPtr& protocol, ModuleConnectionInfo& answer, bool mayBeStale);

  // Runs one step of the lookup, turning what it throws into the lookup's
  // COMMUNICATION_ERROR about `target`; see AskBroker for `mayBeStale`.
  template <class Step>
  bool LookupStep(int line, bool mayBeStale, Step&& step);

  Exception LookupError(const ModuleConnection& record, const std::string& detail, int line) const;

  bool lookupFirst = false;
};

template <class Client>
BrokerThriftCall<Client>::BrokerThriftCall(const ModuleConnection& broker,
                                           const ModuleConnection& target,
                                           std::string interfaceName,
                                           std::shared_ptr<BrokerCache> brokerCache)
    : ThriftCall<Client>(broker, target, std::move(interfaceName)),
      brokerCache(std::move(brokerCache)) {}

template <class Client>
void BrokerThriftCall<Client>::OpenTransport() {
  if (lookupFirst && this->target.HasName()) {
    lookupFirst = false;
    OpenAgain();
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
void BrokerThriftCall<Client>::OpenAgain() {
  const ModuleConnection found = this->target;
  try {
    BrokerLookup();
  } catch (const Exception&) {
    if (!found.HasAddress()) throw;
    ModuleLog::Instance().Log(Severity::DEBUG_,
                              EscapeForLog(ToString(found)) +
                                  " not found anew at the broker; trying its address once more");
    this->OpenNewTransport();
    return;
  }
  const bool moved = this->target.info.host != found.info.host ||
                     this->target.info.port != found.info.port;
  if (moved) {
    this->TryOpenTransport(false);
  } else {
    this->OpenNewTransport();
  }
}

template <class Client>
void BrokerThriftCall<Client>::BrokerLookup() {
  if (!this->target.HasName()) {
    throw LookupError(this->brokerConnection, "Unable to lookup due to empty target name",
                      __LINE__);
  }
  ModuleConnectionInfo answer;
  AskBrokers(answer);

  ModuleConnection record(answer);
  record.interfaceName = this->interfaceName;
  if (!record.IsComplete()) {
    throw LookupError(this->brokerConnection,
                      "Failed to lookup \"" + BoundedText(this->target.info.name) + "\"", __LINE__);
  }
  this->target = record;
  if (brokerCache) brokerCache->Add(this->target);
}

template <class Client>
void BrokerThriftCall<Client>::AskBrokers(ModuleConnectionInfo& answer) {
  const std::shared_ptr<BrokerList> list = this->brokerConnection.brokerList;
  if (!list) {
    AskBroker(answer);
    return;
  }
  this->brokerConnection = list->InUse();
  this->brokerConnection.brokerList = list;
  for (size_t asked = 1;; ++asked) {
    try {
      AskBroker(answer);
      return;
    } catch (const Exception&) {
      if (asked >= list->Size()) throw;
    }
    const ModuleConnection failed = this->brokerConnection;
    this->brokerConnection = list->MoveOn(failed);
    this->brokerConnection.brokerList = list;
    ModuleLog::Instance().Log(Severity::WARNING_,
                              "Broker " + EscapeForLog(ToString(failed)) +
                                  " did not answer a lookup; asking " +
                                  EscapeForLog(ToString(this->brokerConnection)));
  }
}

template <class Client>
void BrokerThriftCall<Client>::AskBroker(ModuleConnectionInfo& answer) {
  const ProtocolPtr idle = this->brokerConnection.pool->Get();
  if (!idle || !AskBroker(idle, answer, true)) {
    AskBroker(this->brokerConnection.NewConnection(kBrokerInterfaceName), answer, false);
  }
}

template <class Client>
bool BrokerThriftCall<Client>::AskBroker(const ProtocolPtr& protocol, ModuleConnectionInfo& answer,
                                         bool mayBeStale) {
  BrokerModuleInterfaceClient broker(protocol);
  const std::string& name = this->target.info.name;
  return LookupStep(__LINE__, mayBeStale, [&] { EnsureOpen(protocol); }) &&
         LookupStep(__LINE__, mayBeStale, [&] { broker.GetInfo(answer, name); }) &&
         LookupStep(__LINE__, false, [&] { this->brokerConnection.ReturnConnection(protocol); });
}

template <class Client>
template <class Step>
bool BrokerThriftCall<Client>::LookupStep(int line, bool mayBeStale, Step&& step) {
  try {
    step();
    return true;
  } catch (...) {
    // A broken broker connection suggests its idle siblings are stale too
    // (the broker restarted): drop them so the next lookup connects anew.
    this->brokerConnection.ClearConnections();
    const ExceptionClass caught = ClassifyCurrentException();
    if (mayBeStale && caught.transport && !caught.timedOut) return false;
    if (caught.standard) throw LookupError(this->target, DetailText(*caught.standard), line);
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
