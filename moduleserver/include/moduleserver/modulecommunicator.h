// ModuleCommunicator: what the host shares with a module and its handlers:
// where the broker and the module itself are reached, the two logs, the call
// statistics, the broker cache, the client factory and the subscriber list;
// the socket maker of outbound connections (empty: plain TCP) and the
// identity of the peer whose call a thread serves (mutual TLS). A host given
// several brokers puts the first in the broker record, with the list of all
// in its brokerList, through which broker lookups move on to the next listed
// broker when the one in use does not answer.
// The host fills it before initialising the module and leaves it unchanged
// while handlers are served, so the getters take no lock. The shared objects
// guard themselves, as does the stop signal, which the host raises when it
// begins to stop so that calls waiting on purpose (watches) end.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/outbound/moduleconnection.h"
#include "moduleserver/transport/peeridentity.h"
#include "moduleserver/transport/wirestack.h"

namespace ovra::moduleserverlib {

class BrokerCache;
class CallStatistics;
class ClientFactory;
class SubscriberList;

class ModuleCommunicator {
 public:
  ModuleCommunicator() = default;
  virtual ~ModuleCommunicator() = default;

  ModuleConnection& GetBrokerConnection() { return brokerConnection; }
  ModuleConnection& GetOwnConnection() { return ownConnection; }

  // Each getter throws the ERROR_NO_SHARED_POINTER Exception naming its own
  // line (99, 105, 111, 117, 129, 141) when its object is missing.
  std::shared_ptr<Logger> GetInterfaceCallLog() const;
  std::shared_ptr<Logger> GetLogger() const;
  std::shared_ptr<CallStatistics> GetCallStatistics() const;
  std::shared_ptr<BrokerCache> GetBrokerCache() const;
  std::shared_ptr<ClientFactory> GetClientFactory() const;
  std::shared_ptr<SubscriberList> GetSubscribers() const;

  // The sockets every outbound connection of the module is made with; empty:
  // plain TCP.
  std::shared_ptr<const SocketMaker> GetClientSockets() const { return clientSockets; }
  // The certificate identity of the peer whose call the calling thread
  // serves; nothing without mutual TLS or outside a served call.
  std::optional<PeerIdentity> CurrentCaller() const;

  // Stopped once the host begins to stop; a handler that waits for an
  // event (a watch) waits no longer then.
  std::stop_token StopToken() const { return stopping.get_token(); }

  // Host side, before the module is initialised.
  void SetBrokerConnection(const ModuleConnection& connection) { brokerConnection = connection; }
  void SetOwnConnection(const ModuleConnection& connection) { ownConnection = connection; }
  void SetInterfaceCallLog(std::shared_ptr<Logger> log) { interfaceCallLog = std::move(log); }
  void SetLogger(std::shared_ptr<Logger> log) { logger = std::move(log); }
  void SetCallStatistics(std::shared_ptr<CallStatistics> value) { statistics = std::move(value); }
  void SetBrokerCache(std::shared_ptr<BrokerCache> value) { brokerCache = std::move(value); }
  void SetClientFactory(std::shared_ptr<ClientFactory> value) { clientFactory = std::move(value); }
  void SetSubscribers(std::shared_ptr<SubscriberList> value) { subscribers = std::move(value); }
  void SetClientSockets(std::shared_ptr<const SocketMaker> value) {
    clientSockets = std::move(value);
  }
  void SetCallerIdentities(std::shared_ptr<const CallerIdentities> value) {
    callerIdentities = std::move(value);
  }
  // Host side, as it begins to stop; thread safe.
  void RequestStop() { stopping.request_stop(); }

 private:
  ModuleConnection brokerConnection;
  ModuleConnection ownConnection;
  std::shared_ptr<Logger> interfaceCallLog;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<CallStatistics> statistics;
  std::shared_ptr<BrokerCache> brokerCache;
  std::shared_ptr<ClientFactory> clientFactory;
  std::shared_ptr<SubscriberList> subscribers;
  std::shared_ptr<const SocketMaker> clientSockets;
  std::shared_ptr<const CallerIdentities> callerIdentities;
  std::stop_source stopping;
};

}  // namespace ovra::moduleserverlib
