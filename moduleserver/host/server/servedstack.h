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

#include "moduleserver/handlers/brokeradmininterfacehandlerbase.h"
#include "moduleserverlib/handlers/defaultwatchdoginterfacehandler.h"
#include "moduleserver/modulebase.h"
#include "moduleserver/transport/wirestack.h"

namespace ovra::host {

// The defaults fit any module's calls: a message or string of up to 16 MiB
// is served. What peers can make the host hold is bounded by the pending
// bytes, one budget for all connections of the bytes in requests still
// arriving and replies not yet taken; beyond it the connection holding the
// most is closed.
struct ServerLimits {
  // Bytes one message may hold, bytes of one string or binary field,
  // elements of one list, set or map.
  int32_t maxMessageSize = moduleserverlib::kDefaultMaxMessageSize;
  int32_t maxStringSize = moduleserverlib::kDefaultMaxStringSize;
  int32_t maxContainerSize = moduleserverlib::kDefaultMaxContainerSize;
  int maxConnections = 1024;           // served at once; further ones wait
  // From one peer address; a further one closes the address's connection
  // idle the longest (or itself, when none is idle). Above what one machine
  // of 1,000 modules holds: 5 pooled connections each and a keeper's.
  int maxConnectionsPerPeer = 8192;
  // A silent connection is closed after this; 0: never. Well above the gaps
  // in which the framework's pools reuse an idle connection.
  int idleTimeoutMs = 60000;
  int messageTimeoutMs = 10000;  // a message must arrive whole this soon after its first byte
  int sendTimeoutMs = 10000;     // a reply not sent whole this long ends its connection
  int stopTimeoutMs = 5000;      // calls in progress may finish this long at a stop
  // TCP keepalive on served sockets: the first probe after this many silent
  // seconds, then one every interval; a peer that answers none of the probes
  // is dropped, so a half-open connection (its peer's machine gone) ends.
  int keepaliveIdleSeconds = 60;
  int keepaliveIntervalSeconds = 10;
  int keepaliveProbes = 5;
  // Bytes all connections may hold at once in requests arriving and replies
  // not yet sent; 0: no limit.
  int64_t maxPendingBytes = 64 * 1024 * 1024;

  bool operator==(const ServerLimits&) const = default;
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
