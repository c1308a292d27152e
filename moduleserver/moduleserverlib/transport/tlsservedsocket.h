// TlsServedSocket: an accepted TLS connection of the served port. The
// handshake runs on the connection's own thread at its first read or write,
// never on the accept thread, and must begin (a first byte) and end within
// the handshake limit, however slowly the peer sends: the socket's receive
// time-out (the served idle limit), or kDefaultHandshakeLimitMs when that
// is 0. A connection closed before sending anything is told apart from a
// failed handshake; after a failed one the socket is only closed (no second
// handshake while it is flushed); it is reported to the HandshakeObserver
// unless the peer closed before its first byte or the server stopped. The
// verified client certificate's names are kept, bounded, and the socket is
// its thread's served connection (ServingThisThread) from the end of the
// handshake until it is closed: a connection has a thread of its own. Used
// by its connection's thread (the server's stop may interrupt it from
// another).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <thrift/transport/TSSLSocket.h>

#include "moduleserver/transport/peeridentity.h"

namespace ovra::moduleserverlib {

constexpr int kDefaultHandshakeLimitMs = 10000;
// Bounds on what is kept of a peer certificate's names.
constexpr size_t kMaxCertificateNameBytes = 256;
constexpr size_t kMaxCertificateDnsNames = 64;

// Why a served handshake failed, in the few kinds an operator counts: no
// handshake within the limit, the peer gone midway, a certificate refused
// (by either side), or anything else the TLS library refused.
enum class HandshakeFailure { kTimedOut, kClosed, kCertificate, kProtocol };

// Told of each failed handshake: the peer's address, the kind and the
// reason, the address and the reason from outside this process. Called on
// the connection's thread; must be thread safe.
using HandshakeObserver = std::function<void(const std::string& peer, HandshakeFailure kind,
                                             const std::string& reason)>;

class TlsServedSocket : public apache::thrift::transport::TSSLSocket {
 public:
  // `observer` may be empty.
  TlsServedSocket(std::shared_ptr<apache::thrift::transport::SSLContext> context,
                  THRIFT_SOCKET socket, std::shared_ptr<THRIFT_SOCKET> interruptListener,
                  HandshakeObserver observer);

  // The connection whose calls the calling thread serves: the socket whose
  // handshake it finished and has not closed yet; null otherwise.
  static const TlsServedSocket* ServingThisThread();
  ~TlsServedSocket() override;

  bool peek() override;
  uint32_t read(uint8_t* buffer, uint32_t length) override;
  void write(const uint8_t* buffer, uint32_t length) override;
  void flush() override;
  void close() override;

  bool HandshakeDone() const { return handshakeDone; }
  // The peer closed the connection before sending its first byte.
  bool ClosedUnstarted() const { return closedUnstarted; }
  // The verified client certificate's names, once the handshake is done;
  // nothing when the peer sent none.
  const std::optional<PeerIdentity>& Peer() const { return peer; }
  // Why the peer's certificate was not accepted; empty when it was, or when
  // none was checked.
  std::string VerifyFailure() const;

 protected:
  void authorize() override;

 private:
  // Once, before the first read or write: the server handshake, from its
  // first byte to its end within the limit. The library's own handshake step
  // then finds it done and only authorizes the peer.
  void Handshake();
  // Runs `step` (which may carry out the handshake), noting and reporting a
  // failed handshake.
  template <class Step>
  auto Handshaking(Step&& step);
  void Failed(const apache::thrift::transport::TTransportException& failure);

  const HandshakeObserver observer;
  bool started = false;
  bool failed = false;
  bool handshakeDone = false;
  bool closedUnstarted = false;
  HandshakeFailure refusal = HandshakeFailure::kProtocol;  // how SSL_accept refused
  std::optional<PeerIdentity> peer;
};

}  // namespace ovra::moduleserverlib
