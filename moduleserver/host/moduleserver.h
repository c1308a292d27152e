// ModuleServer: serves one processor on a TCP address with a TThreadedServer
// (a thread per connection, at most `maxConnections` at once; further
// connections wait in the listen queue), over the buffered transport and the
// binary protocol with the host's limits. Start returns once the port listens;
// Stop interrupts the open connections, lets calls in progress finish and
// joins the server thread. Start and Stop are called from one thread.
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
  ModuleServer(std::shared_ptr<apache::thrift::TProcessor> processor, const Address& listen,
               const ServerLimits& limits);
  ~ModuleServer();  // stops, as Stop()
  ModuleServer(const ModuleServer&) = delete;
  ModuleServer& operator=(const ModuleServer&) = delete;

  // Throws StartupError when the address cannot be served (port in use, ...).
  void Start();

  // True when the serve loop ended without Stop().
  bool Failed() const;

  void Stop();

 private:
  class ListenSignal;

  const Address listen;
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
