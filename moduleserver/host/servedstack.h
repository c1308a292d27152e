// The served side of a module: a TMultiplexedProcessor with one generated
// processor per non-empty handler of the module, under the service name the
// handler carries, and the host's limits for untrusted input (message size,
// string and container sizes) as the framework's served wire stack takes
// them. Reused by the fuzzing targets. BuildServedHandlers runs once, on the
// host's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <thrift/processor/TMultiplexedProcessor.h>

#include "moduleserverlib/handlers/brokeradmininterfacehandlerbase.h"
#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"
#include "moduleserverlib/modulebase.h"
#include "moduleserverlib/transport/wirestack.h"

namespace ovra::host {

// The defaults keep the worst a peer can make the host hold small: a served
// request is under 1 KiB (a name of at most 256 bytes, a host of at most
// 253), a connection holds at most about twice the message size while a
// message arrives, and 1024 connections x 64 KiB x 2 is 128 MiB.
struct ServerLimits {
  int32_t maxMessageSize = 64 * 1024;  // bytes one message may hold
  int32_t maxStringSize = 16 * 1024;   // bytes of one string or binary field
  int32_t maxContainerSize = 100000;   // elements of one list, set or map
  int maxConnections = 1024;           // served at once; further ones wait
  int maxConnectionsPerPeer = 256;     // from one peer address; further ones are closed
  // A silent connection is closed after this; 0: never. Well above the gaps
  // in which the framework's pools reuse an idle connection.
  int idleTimeoutMs = 60000;
  int messageTimeoutMs = 10000;  // a message must arrive whole this soon after its first byte
  int sendTimeoutMs = 10000;     // a reply that cannot be sent this long ends its connection
  int stopTimeoutMs = 5000;      // calls in progress may finish this long at a stop
  // TCP keepalive on served sockets: the first probe after this many silent
  // seconds, then one every interval; a peer that answers none of the probes
  // is dropped, so a half-open connection (its peer's machine gone) ends.
  int keepaliveIdleSeconds = 60;
  int keepaliveIntervalSeconds = 10;
  int keepaliveProbes = 5;
};

struct ServedHandlers {
  // Holds the handlers through the generated processors; resetting it
  // releases the host's references to them.
  std::shared_ptr<apache::thrift::TMultiplexedProcessor> processor;
  std::vector<std::string> services;  // in the order they were added
  std::vector<int> unservedReserved;  // reserved accessors that gave a handler
  // The operator view of the registry when the module is a broker; the host's
  // HTTP endpoints read it directly.
  std::shared_ptr<moduleserverlib::BrokerAdminInterfaceHandlerBase> admin;
  // The watchdog handler, whose refusal counts the host reports.
  std::shared_ptr<moduleserverlib::DefaultWatchdogInterfaceHandler> watchdog;
};

// Asks each of the module's 44 accessors once (after Initialize) and adds a
// processor for every non-empty typed handler, each with `events` (when
// given) as its event handler.
ServedHandlers BuildServedHandlers(
    moduleserverlib::ModuleBase& module,
    std::shared_ptr<apache::thrift::TProcessorEventHandler> events = nullptr);

// The served stack for `host`:`port` with the limits (the connection cap is
// the server's, not the stack's), on `sockets` (null: plain TCP).
moduleserverlib::ServerWire ToServerWire(
    const ServerLimits& limits, const std::string& host = {}, int port = 0,
    std::shared_ptr<const moduleserverlib::SocketMaker> sockets = nullptr);

}  // namespace ovra::host
