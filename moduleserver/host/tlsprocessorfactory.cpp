/*
 * Gives each connection its own processor, which wraps the shared inner one and remembers the
 * connection's TLS socket. While a call runs, that socket is the thread's current caller. A
 * transport error raised before the handshake is done is logged here and replaced by a plain end
 * of connection.
 */
#include "host/tlsprocessorfactory.h"

#include <thrift/transport/TTransportException.h>

#include "host/tlscallers.h"
#include "moduleserverlib/transport/tlsservedsocket.h"

namespace ovra::host {

using apache::thrift::TProcessor;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TTransportException;
using moduleserverlib::TlsServedSocket;

namespace {

class TlsConnectionProcessor : public TProcessor {
 public:
  TlsConnectionProcessor(std::shared_ptr<TProcessor> inner, std::shared_ptr<TlsServedSocket> socket,
                         std::shared_ptr<HandshakeFailureLog> failures)
      : inner(std::move(inner)), socket(std::move(socket)), failures(std::move(failures)) {}

  bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out,
               void* context) override {
    // Must enclose the inner call, since handlers ask for the caller's identity while it runs. The
    // socket may be null here.
    TlsCallers::Scope scope(socket.get());
    try {
      return inner->process(std::move(in), std::move(out), context);
    } catch (const TTransportException& e) {
      // The null test comes first because the other two use the socket. Errors after the handshake
      // are ordinary connection failures and pass on unchanged.
      if (!socket || socket->HandshakeDone() || !Logged(e)) throw;
      const std::string detail = socket->VerifyFailure();
      failures->Failed(socket->getPeerAddress(),
                       e.what() + (detail.empty() ? std::string() : " (" + detail + ")"));
      // Thrift's connection loop takes END_OF_FILE as the client having left, so it ends the
      // connection without printing the failure again.
      throw TTransportException(TTransportException::END_OF_FILE, "TLS handshake failed");
    }
  }

 private:
  bool Logged(const TTransportException& e) const {
    return !socket->ClosedUnstarted() && e.getType() != TTransportException::INTERRUPTED;
  }

  const std::shared_ptr<TProcessor> inner;
  const std::shared_ptr<TlsServedSocket> socket;
  const std::shared_ptr<HandshakeFailureLog> failures;
};

}  // namespace

TlsProcessorFactory::TlsProcessorFactory(std::shared_ptr<TProcessor> inner,
                                         std::shared_ptr<HandshakeFailureLog> failures)
    : inner(std::move(inner)), failures(std::move(failures)) {}

// A failed cast yields a null socket, which the wrapper accepts.
std::shared_ptr<TProcessor> TlsProcessorFactory::getProcessor(
    const apache::thrift::TConnectionInfo& connection) {
  // A connection of another kind (a wrapped socket) still runs its calls as
  // served ones, with an identity that names nothing.
  return std::make_shared<TlsConnectionProcessor>(
      inner, std::dynamic_pointer_cast<TlsServedSocket>(connection.transport), failures);
}

}  // namespace ovra::host
