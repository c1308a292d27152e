// TlsProcessorFactory: the served processor for each TLS connection. Every
// call runs with the connection's socket as the thread's current caller
// (TlsCallers), so that handlers can ask whose call it is. A handshake that
// fails is logged through the HandshakeFailureLog and ends the connection
// quietly; a connection closed before its handshake began, or interrupted
// by the server's stop, is not logged. A connection whose transport is not a
// TlsServedSocket has calls with an identity that names nothing (see
// TlsCallers). Immutable; any thread.
#pragma once

#include <memory>

#include <thrift/TProcessor.h>

#include "host/handshakefailurelog.h"

namespace ovra::host {

class TlsProcessorFactory : public apache::thrift::TProcessorFactory {
 public:
  TlsProcessorFactory(std::shared_ptr<apache::thrift::TProcessor> inner,
                      std::shared_ptr<HandshakeFailureLog> failures);

  std::shared_ptr<apache::thrift::TProcessor> getProcessor(
      const apache::thrift::TConnectionInfo& connection) override;

 private:
  const std::shared_ptr<apache::thrift::TProcessor> inner;
  const std::shared_ptr<HandshakeFailureLog> failures;
};

}  // namespace ovra::host
