// HalfOpenPeer: a client of a server on 127.0.0.1 whose machine goes away
// around its one request: from then on every packet that reaches its socket
// is dropped (a socket filter), as on a vanished machine, and the socket
// sends nothing more but retransmissions of a request whose acknowledgement
// was lost. The server's socket stays established; its FIN, keepalive
// probes and data go unanswered. The destructor resets the connection, so
// that no socket of the server is left waiting for it. Some kernels let
// only a process privileged in its network namespace attach the filter:
// tests make one in a network of their own (privatenetwork.h). Used by one
// thread.
#pragma once

#include <string>

namespace ovra::testing {

class HalfOpenPeer {
 public:
  enum class Vanishes {
    kAfterTheReply,   // the reply was read and acknowledged: the server waits, idle
    kBeforeTheReply,  // the request arrived; the server's reply stays unacknowledged
  };

  // Sends `request` (one whole message) to 127.0.0.1:`port` and returns once
  // the exchange has settled as `when` says. Throws std::runtime_error when
  // it cannot connect, cannot drop packets, or nothing settles within 20 s.
  HalfOpenPeer(int port, const std::string& request, Vanishes when);
  ~HalfOpenPeer();
  HalfOpenPeer(const HalfOpenPeer&) = delete;
  HalfOpenPeer& operator=(const HalfOpenPeer&) = delete;

  int LocalPort() const { return localPort; }

  // True while the server's side of the connection is established.
  bool ServerHolds() const;
  // True while this end's side is: nothing the server sent reached it.
  bool Established() const;

 private:
  void DropEverythingReceived();
  void ReadTheReply();

  const int serverPort;
  int fd = -1;
  int localPort = 0;
};

}  // namespace ovra::testing
