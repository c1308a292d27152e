// ConnectionPool: the idle, open connections to one target, handed out oldest
// first. Shared by every copy of one ModuleConnection. Thread safe: one mutex
// per pool, held only for the queue operation; surplus and cleared connections
// are closed after it is released. The size limit is one per loaded module
// library.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include <thrift/protocol/TProtocol.h>

#include "moduleserver/sync/mutex.h"

namespace ovra::moduleserverlib {

class ModuleOptions;

using ProtocolPtr = std::shared_ptr<apache::thrift::protocol::TProtocol>;

class ConnectionPool {
 public:
  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The oldest idle connection, untested; empty when there is none.
  ProtocolPtr Get();

  // Keeps the connection when fewer than the limit are idle, else closes it.
  void Return(ProtocolPtr protocol);

  // Drops every idle connection.
  void Clear();

  size_t IdleCount();

  // Sets the library's limit from the option "connection_pool_size" (5 when
  // absent) and logs "pool_size: N". Throws std::invalid_argument ("invalid
  // stol argument") or std::out_of_range ("stol argument out of range").
  static void Configure(std::shared_ptr<ModuleOptions> options);

  static uint32_t GetPoolSize();

 private:
  Mutex lock;
  std::deque<ProtocolPtr> idle GUARDED_BY(lock);
};

}  // namespace ovra::moduleserverlib
