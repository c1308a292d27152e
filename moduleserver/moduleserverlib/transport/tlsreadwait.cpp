/*
 * Holds a TLS reader in poll until its socket or the interrupting descriptor has input, and turns
 * the other outcomes into Thrift's exceptions.
 */
#include "moduleserverlib/transport/tlsreadwait.h"

#include <poll.h>

#include <cerrno>

#include <thrift/transport/TTransportException.h>

namespace ovra::moduleserverlib {

using apache::thrift::transport::TTransportException;

void AwaitTlsRecord(SSL* ssl, THRIFT_SOCKET socket, const std::shared_ptr<THRIFT_SOCKET>& interrupt,
                    int timeoutMs) {
  // Bytes already taken off the socket no longer make it readable, so polling could wait for input
  // that is already here.
  if (SSL_has_pending(ssl)) return;
  pollfd waits[2] = {{socket, POLLIN, 0}, {interrupt ? *interrupt : -1, POLLIN, 0}};
  int ready;
  do {
    ready = poll(waits, interrupt ? 2 : 1, timeoutMs > 0 ? timeoutMs : -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) throw TTransportException(TTransportException::UNKNOWN, "poll failed", errno);
  if (ready == 0) {
    throw TTransportException(TTransportException::TIMED_OUT, "THRIFT_POLL (timed out)");
  }
  // Checked whether or not the socket is readable too: an interruption wins over data.
  if (waits[1].revents & POLLIN) {
    throw TTransportException(TTransportException::INTERRUPTED, "Interrupted");
  }
}

}  // namespace ovra::moduleserverlib
