// The served side of a module: a TMultiplexedProcessor with one generated
// processor per non-empty handler of the module, under the service name the
// handler carries, and the transport and protocol factories that apply the
// limits for untrusted input (message size, string and container sizes).
// Peers reach it with TSocket + TBufferedTransport + TBinaryProtocol +
// TMultiplexedProtocol. Reused by the fuzzing targets. The factories are
// thread safe; BuildServedHandlers runs once, on the host's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <thrift/TConfiguration.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TTransport.h>

#include "moduleserverlib/modulebase.h"

namespace ovra::host {

struct ServerLimits {
  int32_t maxMessageSize = 16 * 1024 * 1024;  // bytes one message may claim in total
  int32_t maxStringSize = 4 * 1024 * 1024;    // bytes of one string or binary field
  int32_t maxContainerSize = 100000;          // elements of one list, set or map
  int maxConnections = 4096;                  // served at once; further ones wait
  int idleTimeoutMs = 0;                      // a silent connection is closed after this; 0: never
};

struct ServedHandlers {
  // Holds the handlers through the generated processors; resetting it
  // releases the host's references to them.
  std::shared_ptr<apache::thrift::TMultiplexedProcessor> processor;
  std::vector<std::string> services;  // in the order they were added
  std::vector<int> unservedReserved;  // reserved accessors that gave a handler
};

// Asks each of the module's 44 accessors once (after Initialize) and adds a
// processor for every non-empty typed handler.
ServedHandlers BuildServedHandlers(moduleserverlib::ModuleBase& module);

std::shared_ptr<apache::thrift::TConfiguration> MakeConfiguration(const ServerLimits& limits);

// Binary protocol: strict write, either header form read, with the limits.
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> MakeProtocolFactory(
    const ServerLimits& limits);

// Buffered transport carrying MakeConfiguration(limits), so that sizes read
// by the protocol are checked against the message size limit.
std::shared_ptr<apache::thrift::transport::TTransportFactory> MakeTransportFactory(
    const ServerLimits& limits);

}  // namespace ovra::host
