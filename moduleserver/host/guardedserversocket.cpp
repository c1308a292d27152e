#include "host/guardedserversocket.h"

#include <chrono>
#include <thread>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

namespace ovra::host {

using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {
// Pause after a failed accept, so that a shortage is not met in a busy loop.
constexpr std::chrono::milliseconds kAcceptPause(50);
}  // namespace

GuardedServerSocket::GuardedServerSocket(const std::string& host, int port,
                                         std::shared_ptr<apache::thrift::TConfiguration> config,
                                         int idleTimeoutMs)
    : TServerSocket(host, port), configuration(std::move(config)) {
  if (idleTimeoutMs > 0) {
    setRecvTimeout(idleTimeoutMs);
    setSendTimeout(idleTimeoutMs);
  }
}

std::shared_ptr<TTransport> GuardedServerSocket::acceptImpl() {
  try {
    return TServerSocket::acceptImpl();
  } catch (const TTransportException& e) {
    // UNKNOWN is what a failed accept() itself gives (EMFILE, ENFILE, ENOMEM,
    // ECONNABORTED, ...); interruption and the server's own shutdown keep
    // their types and end the serve loop as usual.
    if (e.getType() != TTransportException::UNKNOWN) throw;
    std::this_thread::sleep_for(kAcceptPause);
    throw TTransportException(TTransportException::TIMED_OUT, e.what());
  }
}

std::shared_ptr<TSocket> GuardedServerSocket::createSocket(THRIFT_SOCKET client) {
  if (interruptableChildren_) {
    return std::make_shared<TSocket>(client, pChildInterruptSockReader_, configuration);
  }
  return std::make_shared<TSocket>(client, configuration);
}

}  // namespace ovra::host
