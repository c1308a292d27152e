#include "host/server/guardedserversocket.h"

#include <chrono>
#include <thread>

#include <thrift/transport/TTransportException.h>

namespace ovra::host {

using apache::thrift::transport::TServerTransport;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {
// Pause after a failed accept, so that a shortage is not met in a busy loop.
constexpr std::chrono::milliseconds kAcceptPause(50);
}  // namespace

GuardedServerSocket::GuardedServerSocket(std::shared_ptr<TServerTransport> inner,
                                         std::shared_ptr<apache::thrift::TConfiguration> config)
    : inner(std::move(inner)), configuration(std::move(config)) {}

bool GuardedServerSocket::isOpen() const { return inner->isOpen(); }

void GuardedServerSocket::listen() {
  if (listening) return;
  inner->listen();
  listening = true;
}

void GuardedServerSocket::interrupt() { inner->interrupt(); }

void GuardedServerSocket::interruptChildren() { inner->interruptChildren(); }

THRIFT_SOCKET GuardedServerSocket::getSocketFD() { return inner->getSocketFD(); }

void GuardedServerSocket::close() {
  inner->close();
  listening = false;
}

std::shared_ptr<TTransport> GuardedServerSocket::acceptImpl() {
  std::shared_ptr<TTransport> accepted;
  try {
    accepted = inner->accept();
  } catch (const TTransportException& e) {
    // UNKNOWN is what a failed accept() itself gives (EMFILE, ENFILE, ENOMEM,
    // ECONNABORTED, ...); interruption and the server's own shutdown keep
    // their types and end the serve loop as usual.
    if (e.getType() != TTransportException::UNKNOWN) throw;
    std::this_thread::sleep_for(kAcceptPause);
    throw TTransportException(TTransportException::TIMED_OUT, e.what());
  }
  accepted->setConfiguration(configuration);
  return accepted;
}

}  // namespace ovra::host
