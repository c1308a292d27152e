#include "support/tcpstate.h"

#include <fstream>
#include <sstream>
#include <string>

namespace ovra::testing {

namespace {

// "0100007F:1F90" → 8080
int PortOf(const std::string& address) {
  const size_t colon = address.find(':');
  if (colon == std::string::npos) return -1;
  return std::stoi(address.substr(colon + 1), nullptr, 16);
}

}  // namespace

std::optional<TcpSocketState> TcpState(int localPort, int remotePort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer)) continue;
    if (PortOf(local) != localPort || PortOf(remote) != remotePort) continue;
    // Only an established connection: a listener defers one that sent
    // nothing yet (SYN_RECV) and shows it under the same ports.
    if (state != "01") continue;
    TcpSocketState found;
    found.unsentBytes = std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
    found.unreadBytes = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    // "tr:tm->when": timer kind 2 is the keepalive timer on an idle socket.
    found.keepaliveTimer = timer.rfind("02:", 0) == 0;
    return found;
  }
  return std::nullopt;
}

}  // namespace ovra::testing
