// GuardedServerSocket: the served socket, wrapping any server transport it
// owns (plain TCP or another kind) and forwarding to it. Accepted connections
// carry the host's TConfiguration (message size limit). An accept that fails
// for lack of resources (no file descriptors, no memory) is reported as a
// time-out after a short pause, so the server keeps accepting instead of
// ending its serve loop. listen() binds once: a socket the host bound early
// (to learn its port) is not bound again by the serve loop. Used by the host's
// thread and then the server's accept thread; interrupt() may come from any
// thread.
#pragma once

#include <atomic>
#include <memory>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TServerTransport.h>

namespace ovra::host {

class GuardedServerSocket : public apache::thrift::transport::TServerTransport {
 public:
  GuardedServerSocket(std::shared_ptr<apache::thrift::transport::TServerTransport> inner,
                      std::shared_ptr<apache::thrift::TConfiguration> configuration);

  bool isOpen() const override;
  void listen() override;
  void interrupt() override;
  void interruptChildren() override;
  THRIFT_SOCKET getSocketFD() override;
  void close() override;

 protected:
  std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override;

 private:
  const std::shared_ptr<apache::thrift::transport::TServerTransport> inner;
  const std::shared_ptr<apache::thrift::TConfiguration> configuration;
  std::atomic<bool> listening{false};
};

}  // namespace ovra::host
