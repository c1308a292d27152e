/*
 * Builds both ends of TLS connections from one set of files. TlsSocketMaker holds two factories,
 * each with its own context, because the ends verify by different rules: clients always check the
 * server, servers check clients only when an authority is given. The client factory attaches a
 * host name check to each socket it makes; the server factory goes to Thrift's server socket,
 * which calls createSocket for accepted connections.
 */
#include "moduleserverlib/transport/tlssockets.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <openssl/ssl.h>
#include <thrift/transport/TSSLServerSocket.h>

#include "moduleserverlib/transport/tlsclose.h"
#include "moduleserverlib/transport/tlswait.h"

namespace ovra::moduleserverlib {

using apache::thrift::transport::DefaultClientAccessManager;
using apache::thrift::transport::SSLContext;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TSSLServerSocket;
using apache::thrift::transport::TSSLSocket;
using apache::thrift::transport::TSSLSocketFactory;

namespace {

void IgnoreDefaultSigpipe() {
  struct sigaction current {};
  // Only the default action is replaced: a handler the process installed stays, and a second maker
  // finds SIG_IGN and changes nothing.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

// OpenSSL names a file it cannot open only by an error number; the system's
// reason says what is wrong with it.
void Fail(const std::string& what, const std::string& file, const std::exception& e) {
  std::string reason = e.what();
  // Opened only to see whether it can be. If it opens, the library's reason stands; if not, errno
  // gives the system's, such as "No such file or directory".
  if (std::FILE* readable = std::fopen(file.c_str(), "r")) {
    std::fclose(readable);
  } else {
    reason = std::strerror(errno);
  }
  throw std::runtime_error("cannot load the TLS " + what + " " + file + ": " + reason);
}

}  // namespace

TlsClientSocket::TlsClientSocket(std::shared_ptr<SSLContext> context, const std::string& host,
                                 int port)
    : TSSLSocket(std::move(context), host, port) {}

TlsClientSocket::~TlsClientSocket() { SkipCloseAlertWhenPeerGone(ssl_); }

uint32_t TlsClientSocket::read(uint8_t* buffer, uint32_t length) {
  // While checkHandshake() is false the read goes straight to the library, which has the handshake
  // to finish first; the wait needs a finished session.
  if (checkHandshake()) AwaitTlsRecord(ssl_, socket_, interruptListener_, recvTimeout_);
  return TSSLSocket::read(buffer, length);
}

void TlsClientSocket::close() {
  SkipCloseAlertWhenPeerGone(ssl_);
  TSSLSocket::close();
}

// A TLS 1.2+ context with this side's certificate and key.
class TlsSocketMaker::Factory : public TSSLSocketFactory {
 public:
  Factory(const TlsFiles& files, bool serving) {
    SSL_CTX_set_min_proto_version(ctx_->get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx_->get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A record in one read of the socket, not its header and then its body.
    SSL_CTX_set_read_ahead(ctx_->get(), 1);
    server(serving);
    // Without a certificate the private key's path is not looked at.
    if (!files.certificate.empty()) LoadIdentity(files);
    // The context then trusts no authority yet; TlsSocketMaker adds the system's, for clients
    // only.
    if (files.authority.empty()) return;
    try {
      loadTrustedCertificates(files.authority.c_str());
    } catch (const std::exception& e) {
      Fail("authority", files.authority, e);
    }
  }

  void TrustSystemAuthorities() { SSL_CTX_set_default_verify_paths(ctx_->get()); }

  void LoadIdentity(const TlsFiles& files) {
    // One try for each file, so the message names the one that failed. Fail always throws, so the
    // key is not tried after a bad certificate.
    try {
      loadCertificate(files.certificate.c_str());
    } catch (const std::exception& e) {
      Fail("certificate", files.certificate, e);
    }
    try {
      loadPrivateKey(files.privateKey.c_str());
    } catch (const std::exception& e) {
      Fail("key", files.privateKey, e);
    }
  }

  std::shared_ptr<TSocket> MakeClient(const std::string& host, int port) {
    auto socket = std::make_shared<TlsClientSocket>(ctx_, host, port);
    // The socket is built directly, not by the library's createSocket, so the name check has to be
    // attached here. Without it, a valid certificate for another host would be accepted.
    socket->access(names);
    return socket;
  }

 private:
  // Checks the server's certificate names the host connected to.
  const std::shared_ptr<DefaultClientAccessManager> names =
      std::make_shared<DefaultClientAccessManager>();
};

// Accepted connections become TlsServedSocket.
class TlsSocketMaker::ServerFactory : public TlsSocketMaker::Factory {
 public:
  ServerFactory(const TlsFiles& files, HandshakeObserver observer)
      : Factory(files, true), observer(std::move(observer)) {}

  using TSSLSocketFactory::createSocket;
  std::shared_ptr<TSSLSocket> createSocket(THRIFT_SOCKET socket) override {
    return createSocket(socket, nullptr);
  }
  std::shared_ptr<TSSLSocket> createSocket(
      THRIFT_SOCKET socket, std::shared_ptr<THRIFT_SOCKET> interruptListener) override {
    auto served =
        std::make_shared<TlsServedSocket>(ctx_, socket, std::move(interruptListener), observer);
    // Tells the library's own handshake step which side this is; a socket counts as a client until
    // told otherwise.
    served->server(true);
    return served;
  }

 private:
  const HandshakeObserver observer;
};

// Both factories load the files in the initializer list, so a file that fails throws before the
// process's SIGPIPE action is touched.
TlsSocketMaker::TlsSocketMaker(const TlsFiles& files, HandshakeObserver observer)
    : mutual(!files.authority.empty()),
      clients(std::make_shared<Factory>(files, false)),
      servers(std::make_shared<ServerFactory>(files, std::move(observer))) {
  // Clients always verify the server, against the system's authorities when
  // none is given, and check its name (MakeClient).
  IgnoreDefaultSigpipe();
  // With an authority given, the system's are left out: a server certificate that only they vouch
  // for is refused.
  if (!mutual) clients->TrustSystemAuthorities();
  clients->authenticate(true);
  servers->authenticate(mutual);
}

std::shared_ptr<TSocket> TlsSocketMaker::MakeClientSocket(const std::string& host,
                                                          int port) const {
  return clients->MakeClient(host, port);
}

std::shared_ptr<TServerSocket> TlsSocketMaker::MakeServerSocket(const std::string& host,
                                                                int port) const {
  return std::make_shared<TSSLServerSocket>(host, port, servers);
}

}  // namespace ovra::moduleserverlib
