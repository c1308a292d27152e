// The TCP connections of this network namespace as /proc/net/tcp lists them,
// for tests that must wait until a peer or an idle limit has closed a
// connection, or see that a host has read what was sent and how it set up a
// socket. Stateless; callable from any thread.
#pragma once

#include <optional>

namespace ovra::testing {

// How many IPv4 connections in ESTABLISHED state have either end on `port`
// (both ends of a loopback connection are counted); -1 when unreadable.
int EstablishedOnPort(int port);

// How many IPv4 connections to the server on `port` it has not closed yet:
// in the handshake (a listener defers one that sent nothing), established,
// or ended by the peer only; -1 when unreadable.
int ServerOpenOnPort(int port);

struct TcpSocketState {
  long unsentBytes = 0;  // the send queue
  long unreadBytes = 0;  // the receive queue
  bool keepaliveTimer = false;
};

// The established connection with local port `localPort` and remote port
// `remotePort`; nothing when there is none (closed, or still in the
// handshake: a listener defers one that sent nothing yet and lists it under
// the same ports).
std::optional<TcpSocketState> TcpState(int localPort, int remotePort);

}  // namespace ovra::testing
