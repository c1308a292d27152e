/*
 * Answers questions about TCP sockets by reading the text table in /proc/net/tcp anew on each
 * call, so each result is a snapshot and no state is shared. The two counting functions pass a
 * condition on ports and state to one row counter. The lookup scans the rows itself because it
 * also needs the queue and timer columns, and it stops at the first match.
 */
#include "support/tcpstates.h"

#include <fstream>
#include <sstream>
#include <string>

namespace ovra::testing {

namespace {

constexpr int kEstablished = 0x01;
constexpr int kSynReceived = 0x03;
constexpr int kCloseWait = 0x08;

// The port of an "ADDRESS:PORT" field, both in hexadecimal.
int PortOf(const std::string& field) {
  const size_t colon = field.find(':');
  // "0100007F:1F90" gives 0x1F90 = 8080; a field without a colon gives -1, which equals no real
  // port.
  return colon == std::string::npos ? -1 : std::stoi(field.substr(colon + 1), nullptr, 16);
}

// How many sockets of /proc/net/tcp `counts(localPort, remotePort, state)`
// is true for; -1 without the table.
template <class Counts>
int CountSockets(Counts&& counts) {
  std::ifstream table("/proc/net/tcp");
  // Keeps an unreadable table (-1) apart from one without matches (0).
  if (!table) return -1;
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    if (counts(PortOf(local), PortOf(remote), std::stoi(state, nullptr, 16))) ++count;
  }
  return count;
}

}  // namespace

int EstablishedOnPort(int port) {
  return CountSockets([port](int local, int remote, int state) {
    return state == kEstablished && (local == port || remote == port);
  });
}

int ServerOpenOnPort(int port) {
  return CountSockets([port](int local, int, int state) {
    // Matching the local end alone leaves out the client's row: a loopback connection from 50000
    // to 9090 counts once here, twice in EstablishedOnPort(9090).
    return local == port &&
           (state == kEstablished || state == kSynReceived || state == kCloseWait);
  });
}

std::optional<TcpSocketState> TcpState(int localPort, int remotePort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer)) continue;
    if (PortOf(local) != localPort || PortOf(remote) != remotePort) continue;
    if (std::stoi(state, nullptr, 16) != kEstablished) continue;
    TcpSocketState found;
    // The column is "send:receive" in hexadecimal: "00000000:0000001A" means 0 bytes unsent and 26
    // unread.
    found.unsentBytes = std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
    found.unreadBytes = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    // "tr:tm->when": timer kind 2 is the keepalive timer of an idle socket.
    found.keepaliveTimer = timer.rfind("02:", 0) == 0;
    return found;
  }
  return std::nullopt;
}

}  // namespace ovra::testing
