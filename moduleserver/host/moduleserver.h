// ModuleServer: serves one processor on a TCP address with a TThreadedServer
// (a thread per connection, at most `maxConnections` at once; further
// connections wait in the listen queue), over the framework's served wire
// stack with the host's limits. Listen binds the port (so that a port 0 is
// known before the module is initialised); Start serves and returns once the
// serve loop accepts; Stop interrupts the open connections, lets calls in
// progress finish and joins the server thread. All three are called from one
// thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include <thrift/TProcessor.h>
#include <thrift/server/TThreadedServer.h>

#include "host/address.h"
#include "host/servedstack.h"

namespace ovra::host {

class ModuleServer {
 public:
  ModuleServer(const Address& listen, const ServerLimits& limits);
  ~ModuleServer();  // stops, as Stop()
  ModuleServer(const ModuleServer&) = delete;
  ModuleServer& operator=(const ModuleServer&) = delete;

  // Binds and listens; returns the bound address (the real port for port 0).
  // Throws StartupError when the address cannot be served (port in use, ...).
  Address Listen();

  // Serves `processor`; listens first unless Listen did. Throws StartupError
  // as Listen does.
  void Start(std::shared_ptr<apache::thrift::TProcessor> processor);

  // True when the serve loop ended without Stop().
  bool Failed() const;

  void Stop();

 private:
  class ListenSignal;

  const Address listen;
  const int maxConnections;
  moduleserverlib::ServedWire wire;
  std::shared_ptr<ListenSignal> signal;
  std::atomic<bool> stopRequested{false};
  std::shared_ptr<apache::thrift::server::TThreadedServer> server;
  std::thread thread;
};

// Raises the process's open-file limit to its hard limit and returns the
// connection cap that it allows: `wanted`, or fewer when the process cannot
// have that many descriptors open beside its own. Past the limit, accept()
// would fail for served peers and outbound calls alike.
int EffectiveConnectionCap(int wanted);

}  // namespace ovra::host
