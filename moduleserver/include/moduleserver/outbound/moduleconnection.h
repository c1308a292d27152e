// ModuleConnection: where a module is reached (its ModuleConnectionInfo), the
// service meant, and the pool of idle connections to it. Copies share one
// pool; records built separately never do. A record itself is not thread
// safe (GetConnection may fill interfaceName); its pool is.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "moduleserver_types.h"
#include "moduleserver/diagnostics/stacktext.h"
#include "moduleserver/outbound/connectionpool.h"
#include "moduleserver/transport/wirestack.h"

namespace ovra::moduleserverlib {

class BrokerList;

class ModuleConnection {
 public:
  // A default record with a new, empty pool.
  ModuleConnection();
  // A copy of `info` with name and host trimmed, with a new, empty pool.
  explicit ModuleConnection(const ModuleConnectionInfo& info);

  bool HasAddress() const;   // host not empty and port > 0
  bool HasName() const;      // name not empty
  bool IsComplete() const;   // both

  // The record's broker cache key: NameKey(name, interfaceName) when it has a
  // name, else AddressKey(interfaceName, host, port). The components are
  // length-prefixed, so different records never share a key.
  std::string GetKey() const;
  static std::string NameKey(std::string_view name, std::string_view service);
  // Appends NameKey(name, service) to `key` (a std::string or a StackText).
  template <class Text>
  static void AppendNameKey(Text& key, std::string_view name, std::string_view service);
  static std::string AddressKey(std::string_view service, std::string_view host, int32_t port);

  // An idle connection from the pool, or a new, unopened one for `service`.
  // Fills interfaceName when it is still empty.
  ProtocolPtr GetConnection(const std::string& service);
  // A new, unopened connection for `service`, never one from the pool.
  // Fills interfaceName when it is still empty.
  ProtocolPtr NewConnection(const std::string& service);
  // What NewConnection builds its stack of: this record's address, the
  // socket time-outs of timeout.conf and the library's client sockets.
  ClientWire Wire(const std::string& service) const;
  void ReturnConnection(ProtocolPtr protocol);
  // Closes the idle connections of the shared pool.
  void ClearConnections() const;

  std::shared_ptr<ConnectionPool> pool;
  ModuleConnectionInfo info;
  std::string interfaceName;
  // Only in the broker record of a host given several brokers: all of them,
  // shared by the copies, for lookups to move on through. Empty otherwise.
  std::shared_ptr<BrokerList> brokerList;

 private:
  // Appends "<length>:<text>".
  template <class Text>
  static void AppendCounted(Text& key, std::string_view text);
};

template <class Text>
void ModuleConnection::AppendCounted(Text& key, std::string_view text) {
  AppendDecimal(key, text.size());
  key.push_back(':');
  key.append(text);
}

template <class Text>
void ModuleConnection::AppendNameKey(Text& key, std::string_view name, std::string_view service) {
  key.push_back('n');
  AppendCounted(key, name);
  key.append(service);
}

// "MC: [name;interface; host:port]"
std::ostream& operator<<(std::ostream& out, const ModuleConnection& connection);
std::string ToString(const ModuleConnection& connection);

// `text` without the white space, as the global locale classifies it, at
// both ends.
std::string_view TrimBlanks(std::string_view text);

// Opens the protocol's transport when it is not open (with the connect time-out).
void EnsureOpen(const ProtocolPtr& protocol);

}  // namespace ovra::moduleserverlib
