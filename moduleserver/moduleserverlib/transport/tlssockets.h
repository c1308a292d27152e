// TLS under the framework's wire stack, on the Thrift library's TLS sockets.
// TlsSocketMaker makes client sockets that present this side's certificate
// and verify the peer's against the trusted authority, with the target's host
// as the expected name (DNS names, or IP address subjectAltNames for an
// address), and server sockets that present the certificate and, when an
// authority is given, demand a client certificate signed by it (mutual TLS).
// TLS 1.2 or newer, with OpenSSL's default cipher list. A maker is immutable
// after construction and thread safe.
//
// Accepted connections are TlsServedSocket: the handshake runs on the
// connection's own thread at its first read or write, never on the accept
// thread, and must begin (a first byte) and end within the handshake limit,
// however slowly the peer sends: the socket's receive time-out (the served
// idle limit), or kDefaultHandshakeLimitMs when that is 0. A connection
// closed before sending anything is told apart from a failed handshake;
// after a failed one the socket is only closed (no second handshake while
// it is flushed). Both kinds of socket skip the closing alert when the peer
// has gone or never finished the handshake, and take a peer that vanished
// without one as an ordinary end of the connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <thrift/transport/TSSLSocket.h>

#include "moduleserverlib/transport/peeridentity.h"
#include "moduleserverlib/transport/wirestack.h"

namespace ovra::moduleserverlib {

constexpr int kDefaultHandshakeLimitMs = 10000;
// Bounds on what is kept of a peer certificate's names.
constexpr size_t kMaxCertificateNameBytes = 256;
constexpr size_t kMaxCertificateDnsNames = 64;

struct TlsFiles {
  std::string certificate;  // PEM chain presented to peers; empty: none (a
                            // client of servers that ask for none)
  std::string privateKey;   // PEM
  std::string authority;    // PEM of the trusted authority; empty: the system's
                            // authorities for servers, and no client certificates
};

class TlsServedSocket : public apache::thrift::transport::TSSLSocket {
 public:
  TlsServedSocket(std::shared_ptr<apache::thrift::transport::SSLContext> context,
                  THRIFT_SOCKET socket, std::shared_ptr<THRIFT_SOCKET> interruptListener);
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
  // Waits for `events` on the socket; false once `deadline` passed. Throws
  // INTERRUPTED when the server stops.
  bool Wait(short events, std::chrono::steady_clock::time_point deadline);
  // Runs `step` (which may carry out the handshake), noting a failed handshake.
  template <class Step>
  auto Handshaking(Step&& step);

  bool started = false;
  bool failed = false;
  bool handshakeDone = false;
  bool closedUnstarted = false;
  std::optional<PeerIdentity> peer;
};

// A client connection; its handshake runs at the first write.
class TlsClientSocket : public apache::thrift::transport::TSSLSocket {
 public:
  TlsClientSocket(std::shared_ptr<apache::thrift::transport::SSLContext> context,
                  const std::string& host, int port);
  ~TlsClientSocket() override;
  void close() override;
};

class TlsSocketMaker : public SocketMaker {
 public:
  // Loads the files; throws std::runtime_error naming the one that fails.
  // OpenSSL writes to sockets without MSG_NOSIGNAL: a process that still has
  // the default action for SIGPIPE is made to ignore it, so that a peer that
  // left does not end the process.
  explicit TlsSocketMaker(const TlsFiles& files);

  std::shared_ptr<apache::thrift::transport::TSocket> MakeClientSocket(const std::string& host,
                                                                       int port) const override;
  std::shared_ptr<apache::thrift::transport::TServerSocket> MakeServerSocket(
      const std::string& host, int port) const override;

  // Served connections must present a certificate signed by the authority.
  bool MutualTls() const { return mutual; }

 private:
  class Factory;
  class ServerFactory;

  bool mutual;
  std::shared_ptr<Factory> clients;
  std::shared_ptr<ServerFactory> servers;
};

}  // namespace ovra::moduleserverlib
