// ModuleServer: serves one processor on a TCP address (plain, or TLS when
// given a TLS socket maker) over the framework's
// served wire stack with the host's limits, a thread per connection. At most
// `maxConnections` are served at once and `maxConnectionsPerPeer` from one
// peer address; when either is full the connection idle the longest (of all,
// or of that address) is closed to make room; otherwise further connections
// wait in the listen queue, or one beyond its address's share is closed at
// once. A message must arrive whole within `messageTimeoutMs` of its first
// byte and its reply be sent whole within `sendTimeoutMs`; requests arriving
// and replies waiting share one budget of `maxPendingBytes`. Every closure
// for a limit is counted by reason and logged (ConnectionClosures).
// Served sockets carry TCP keepalive with the limits' timings, and a user
// time-out as long, so that the connection of a peer whose machine is gone
// ends even while a reply was on its way. A connection for which no thread
// can be started is closed and counted; serving goes on. Listen binds the
// port (so that a port 0 is known before the module is initialised); Start
// serves and returns once the port accepts; Stop stops accepting, closes idle
// connections, lets calls in progress finish until `stopTimeoutMs`, then
// shuts every connection down.
// Listen, Start and Stop are called from one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <thrift/TProcessor.h>

#include "client/address.h"
#include "host/server/connectionclosures.h"
#include "host/server/connectiontable.h"
#include "host/server/servedstack.h"
#include "moduleserver/diagnostics/logger.h"
#include "moduleserverlib/sync/periodicthread.h"
#include "moduleserverlib/transport/pendingbytes.h"

namespace ovra::host {

class ModuleServer {
 public:
  // `log` (may be null) gets the server's own lines; `sockets` null: plain TCP.
  ModuleServer(const client::Address& listen, const ServerLimits& limits,
               std::shared_ptr<moduleserverlib::Logger> log = nullptr,
               std::shared_ptr<const moduleserverlib::SocketMaker> sockets = nullptr);
  ~ModuleServer();  // stops, as Stop()
  ModuleServer(const ModuleServer&) = delete;
  ModuleServer& operator=(const ModuleServer&) = delete;

  // Binds and listens; returns the bound address (the real port for port 0).
  // Throws StartupError when the address cannot be served (port in use, ...).
  client::Address Listen();

  // Serves `processor`; listens first unless Listen did. Throws StartupError
  // as Listen does.
  void Start(std::shared_ptr<apache::thrift::TProcessor> processor);

  // True when the accept loop ended without Stop().
  bool Failed() const { return failed; }

  // Served connections open now (0 before Start), and all admitted to be
  // served so far; any thread until Stop.
  int64_t OpenConnections() const;
  uint64_t AdmittedConnections() const { return admitted.load(std::memory_order_relaxed); }
  int ConnectionLimit() const { return limits.maxConnections; }
  // Connections closed for a limit so far, by reason; any thread.
  uint64_t Closed(CloseReason reason) const { return closures.Count(reason); }

  // True when every connection's thread ended; false when some are still
  // inside the processor after the stop time-out (the processor and what it
  // uses must then be kept).
  bool Stop();

 private:
  struct Connection;

  void AcceptLoop();
  void Admit(std::shared_ptr<apache::thrift::transport::TTransport> client);
  // The accepted client as a connection in the table; null when its address
  // had no room (it is closed then).
  std::shared_ptr<Connection> Open(std::shared_ptr<apache::thrift::transport::TTransport> client);
  void Serve(std::shared_ptr<Connection> connection);
  // One pass of the deadline watch, on its thread.
  void WatchDeadlines();
  void Log(int severity, const std::string& text) const;
  std::pair<CloseReason, int64_t> ClosedBecause(const Connection& connection,
                                                std::exception_ptr failure) const;

  const client::Address listen;
  const ServerLimits limits;
  const std::shared_ptr<moduleserverlib::Logger> log;
  moduleserverlib::ServedWire wire;
  std::shared_ptr<apache::thrift::TProcessor> processor;
  ConnectionTable table;
  moduleserverlib::PendingBytes pending;
  ConnectionClosures closures;
  std::atomic<bool> stopping{false};
  std::atomic<bool> failed{false};
  std::atomic<long> withoutThread{0};
  std::atomic<uint64_t> admitted{0};
  std::thread acceptor;
  // The deadline watch's own.
  uint64_t seenRemoved = 0;
  int trimsDue = 0;
  std::chrono::steady_clock::time_point lastTrim;
  std::optional<moduleserverlib::PeriodicThread> watcher;
  bool stopped = false;
};

// Raises the process's open-file limit to its hard limit and returns the
// connection cap that it allows: `wanted`, or fewer when the process cannot
// have that many descriptors open beside its own. Past the limit, accept()
// would fail for served peers and outbound calls alike.
int EffectiveConnectionCap(int wanted);

}  // namespace ovra::host
