/*
 * Describes how one module is reached and hands out Thrift connections to it. GetConnection
 * prefers an idle connection from the pool and otherwise lets NewConnection build one from the
 * record's address and the configured time-outs; EnsureOpen then connects it, and ReturnConnection
 * makes it available again to every copy sharing the pool.
 */
#include "moduleserverlib/outbound/moduleconnection.h"

#include <algorithm>
#include <climits>
#include <locale>
#include <sstream>

#include "moduleserverlib/outbound/timeouts.h"
#include "moduleserverlib/transport/clientsockets.h"

namespace ovra::moduleserverlib {

namespace {

std::string Trim(const std::string& text) {
  const std::locale locale;
  const auto blank = [&](char c) { return std::isspace(c, locale); };
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  // base() of the reverse search points one past the last non-blank, so " a b " gives "a b". For
  // blank text `first` is the end and `last` the beginning, hence the comparison below.
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  return first < last ? std::string(first, last) : std::string();
}

// The socket library takes signed milliseconds; a larger setting means "very long".
int SocketMilliseconds(uint32_t milliseconds) {
  // Capped before the cast: 3000000000 becomes 2147483647 instead of a negative number.
  return static_cast<int>(std::min<uint32_t>(milliseconds, INT_MAX));
}

std::string Counted(const std::string& text) {
  // "ab" becomes "2:ab"; the length shows where the text ends, whatever characters it holds.
  return std::to_string(text.size()) + ":" + text;
}

}  // namespace

ModuleConnection::ModuleConnection() : pool(std::make_shared<ConnectionPool>()) {}

ModuleConnection::ModuleConnection(const ModuleConnectionInfo& source)
    : pool(std::make_shared<ConnectionPool>()), info(source) {
  info.name = Trim(source.name);
  info.host = Trim(source.host);
}

bool ModuleConnection::HasAddress() const { return !info.host.empty() && info.port > 0; }

bool ModuleConnection::HasName() const { return !info.name.empty(); }

bool ModuleConnection::IsComplete() const { return HasName() && HasAddress(); }

std::string ModuleConnection::NameKey(const std::string& name, const std::string& service) {
  // Name "cam" with service "Log" gives "n3:camLog". The service comes last and needs no length;
  // the leading letter keeps these keys apart from address keys.
  return "n" + Counted(name) + service;
}

std::string ModuleConnection::AddressKey(const std::string& service, const std::string& host,
                                         int32_t port) {
  return "a" + Counted(service) + Counted(host) + std::to_string(port);
}

std::string ModuleConnection::GetKey() const {
  if (HasName()) return NameKey(info.name, interfaceName);
  return AddressKey(interfaceName, info.host, info.port);
}

ProtocolPtr ModuleConnection::GetConnection(const std::string& service) {
  ProtocolPtr idle = pool->Get();
  if (!idle) return NewConnection(service);
  if (interfaceName.empty()) interfaceName = service;
  return idle;
}

ProtocolPtr ModuleConnection::NewConnection(const std::string& service) {
  // The first service name stays: a later call for another service changes only the wire built
  // below.
  if (interfaceName.empty()) interfaceName = service;
  ClientWire wire;
  wire.host = info.host;
  wire.port = info.port;
  wire.service = service;
  wire.connectTimeoutMs = SocketMilliseconds(GetSocketConnectTimeout());
  wire.sendTimeoutMs = SocketMilliseconds(GetSocketSendTimeout());
  wire.receiveTimeoutMs = SocketMilliseconds(GetSocketRecvTimeout());
  wire.sockets = ClientSockets();
  return MakeClientProtocol(wire);
}

void ModuleConnection::ReturnConnection(ProtocolPtr protocol) { pool->Return(std::move(protocol)); }

// Empties the pool for all copies of this record, so a retry cannot pick up another stale
// connection.
void ModuleConnection::ClearConnections() { pool->Clear(); }

std::ostream& operator<<(std::ostream& out, const ModuleConnection& connection) {
  return out << "MC: [" << connection.info.name << ";" << connection.interfaceName << "; "
             << connection.info.host << ":" << connection.info.port << "]";
}

std::string ToString(const ModuleConnection& connection) {
  std::ostringstream text;
  text << connection;
  return text.str();
}

void EnsureOpen(const ProtocolPtr& protocol) {
  const auto transport = protocol->getTransport();
  if (!transport->isOpen()) transport->open();
}

}  // namespace ovra::moduleserverlib
