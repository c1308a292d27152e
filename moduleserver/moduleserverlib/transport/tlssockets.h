// TLS under the framework's wire stack, on the Thrift library's TLS sockets.
// TlsSocketMaker makes client sockets that present this side's certificate
// and verify the peer's against the trusted authority, with the target's host
// as the expected name (DNS names, or IP address subjectAltNames for an
// address), and server sockets that present the certificate and, when an
// authority is given, demand a client certificate signed by it (mutual TLS).
// TLS 1.2 or newer, with OpenSSL's default cipher list. A maker is immutable
// after construction and thread safe.
//
// Accepted connections are TlsServedSocket (tlsservedsocket.h). Both kinds
// of socket skip the closing alert when the peer has gone or never finished
// the handshake, and take a peer that vanished without one as an ordinary
// end of the connection.
#pragma once

#include <memory>
#include <string>

#include <thrift/transport/TSSLSocket.h>

#include "moduleserverlib/transport/tlsservedsocket.h"
#include "moduleserver/transport/wirestack.h"

namespace ovra::moduleserverlib {

struct TlsFiles {
  std::string certificate;  // PEM chain presented to peers; empty: none (a
                            // client of servers that ask for none)
  std::string privateKey;   // PEM
  std::string authority;    // PEM of the trusted authority; empty: the system's
                            // authorities for servers, and no client certificates
};

// A client connection; its handshake runs at the first write.
class TlsClientSocket : public apache::thrift::transport::TSSLSocket {
 public:
  TlsClientSocket(std::shared_ptr<apache::thrift::transport::SSLContext> context,
                  const std::string& host, int port);
  ~TlsClientSocket() override;
  uint32_t read(uint8_t* buffer, uint32_t length) override;
  void close() override;
};

class TlsSocketMaker : public SocketMaker {
 public:
  // Loads the files; throws std::runtime_error naming the one that fails.
  // OpenSSL writes to sockets without MSG_NOSIGNAL: a process that still has
  // the default action for SIGPIPE is made to ignore it, so that a peer that
  // left does not end the process.
  // Failed handshakes on served sockets go to `observer` (may be empty).
  explicit TlsSocketMaker(const TlsFiles& files, HandshakeObserver observer = {});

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
