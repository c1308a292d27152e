// TcpState: what the kernel shows of one IPv4 TCP socket in /proc/net/tcp,
// found by its local and remote port on the loopback: the bytes waiting to be
// read by its owner and whether a keepalive timer runs. Lets end-to-end tests
// see that a host has read what was sent, or how it set up a socket, without
// waiting for a time. Stateless.
#pragma once

#include <optional>

namespace ovra::testing {

struct TcpSocketState {
  long unsentBytes = 0;     // the send queue
  long unreadBytes = 0;     // the receive queue
  bool keepaliveTimer = false;
};

// The established socket with local port `localPort` and remote port
// `remotePort`; nothing when there is none (closed, or still in the
// handshake).
std::optional<TcpSocketState> TcpState(int localPort, int remotePort);

}  // namespace ovra::testing
