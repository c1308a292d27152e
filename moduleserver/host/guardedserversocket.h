// GuardedServerSocket: the served TCP socket. Accepted connections carry the
// host's TConfiguration (message size limit) and, when set, the idle limit as
// send and receive time-outs. An accept that fails for lack of resources (no
// file descriptors, no memory) is reported as a time-out after a short pause,
// so the server keeps accepting instead of ending its serve loop. Used by the
// server's accept thread; interrupt() may come from any thread.
#pragma once

#include <memory>
#include <string>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TServerSocket.h>

namespace ovra::host {

class GuardedServerSocket : public apache::thrift::transport::TServerSocket {
 public:
  GuardedServerSocket(const std::string& host, int port,
                      std::shared_ptr<apache::thrift::TConfiguration> configuration,
                      int idleTimeoutMs);

 protected:
  std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override;
  std::shared_ptr<apache::thrift::transport::TSocket> createSocket(THRIFT_SOCKET client) override;

 private:
  const std::shared_ptr<apache::thrift::TConfiguration> configuration;
};

}  // namespace ovra::host
