#include "moduleserver/outbound/moduleconnection.h"

#include <algorithm>
#include <climits>
#include <locale>
#include <sstream>

#include "moduleserverlib/outbound/timeouts.h"
#include "moduleserverlib/transport/clientsockets.h"

namespace ovra::moduleserverlib {

namespace {

// The socket library takes signed milliseconds; a larger setting means "very long".
int SocketMilliseconds(uint32_t milliseconds) {
  // Capped before the cast: 3000000000 becomes 2147483647 instead of a negative number.
  return static_cast<int>(std::min<uint32_t>(milliseconds, INT_MAX));
}

// Printable ASCII other than the space is white space in no locale.
bool SurelyNotBlank(char c) { return c > ' ' && c < 0x7f; }

// Room for the kind, two lengths and the port beside a key's texts.
constexpr size_t kKeyFraming = 40;

}  // namespace

ModuleConnection::ModuleConnection() : pool(std::make_shared<ConnectionPool>()) {}

ModuleConnection::ModuleConnection(const ModuleConnectionInfo& source)
    : pool(std::make_shared<ConnectionPool>()), info(source) {
  info.name = TrimBlanks(source.name);
  info.host = TrimBlanks(source.host);
}

bool ModuleConnection::HasAddress() const { return !info.host.empty() && info.port > 0; }

bool ModuleConnection::HasName() const { return !info.name.empty(); }

bool ModuleConnection::IsComplete() const { return HasName() && HasAddress(); }

std::string ModuleConnection::NameKey(std::string_view name, std::string_view service) {
  std::string key;
  key.reserve(name.size() + service.size() + kKeyFraming);
  AppendNameKey(key, name, service);
  return key;
}

std::string ModuleConnection::AddressKey(std::string_view service, std::string_view host,
                                         int32_t port) {
  std::string key;
  key.reserve(service.size() + host.size() + kKeyFraming);
  key += 'a';
  AppendCounted(key, service);
  AppendCounted(key, host);
  key += std::to_string(port);
  return key;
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
  if (interfaceName.empty()) interfaceName = service;
  return MakeClientProtocol(Wire(service));
}

ClientWire ModuleConnection::Wire(const std::string& service) const {
  ClientWire wire;
  wire.host = info.host;
  wire.port = info.port;
  wire.service = service;
  wire.connectTimeoutMs = SocketMilliseconds(GetSocketConnectTimeout());
  wire.sendTimeoutMs = SocketMilliseconds(GetSocketSendTimeout());
  wire.receiveTimeoutMs = SocketMilliseconds(GetSocketRecvTimeout());
  wire.sockets = ClientSockets();
  return wire;
}

void ModuleConnection::ReturnConnection(ProtocolPtr protocol) { pool->Return(std::move(protocol)); }

void ModuleConnection::ClearConnections() const { pool->Clear(); }

std::ostream& operator<<(std::ostream& out, const ModuleConnection& connection) {
  return out << "MC: [" << connection.info.name << ";" << connection.interfaceName << "; "
             << connection.info.host << ":" << connection.info.port << "]";
}

std::string ToString(const ModuleConnection& connection) {
  std::ostringstream text;
  text << connection;
  return text.str();
}

std::string_view TrimBlanks(std::string_view text) {
  // Most texts need no trimming; only doubtful ends ask the locale.
  if (text.empty() || (SurelyNotBlank(text.front()) && SurelyNotBlank(text.back()))) return text;
  const std::locale locale;
  const auto blank = [&](char c) { return std::isspace(c, locale); };
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  return first < last ? std::string_view(&*first, last - first) : std::string_view();
}

void EnsureOpen(const ProtocolPtr& protocol) {
  const auto transport = protocol->getTransport();
  if (!transport->isOpen()) transport->open();
}

}  // namespace ovra::moduleserverlib
