// AnswerServer: serves WatchdogResultInterface on a free port of one local
// address, on the host's own server (ModuleServer), so that brokerctl can
// receive the answer to its watchdog ping. Remembers every request id that
// arrives. The constructor returns once the port accepts (throws otherwise);
// the destructor stops the server. WaitFor may be called from any thread.
// With a TLS socket maker the port speaks TLS.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host/server/moduleserver.h"
#include "moduleserver/transport/wirestack.h"

namespace ovra::tools {

class AnswerServer {
 public:
  // `sockets` null: plain TCP.
  explicit AnswerServer(const std::string& host,
                        std::shared_ptr<const moduleserverlib::SocketMaker> sockets = nullptr);
  ~AnswerServer();
  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;

  int Port() const { return port; }

  // True when an answer with `requestId` arrived within `limit`.
  bool WaitFor(const std::string& requestId, std::chrono::milliseconds limit);

 private:
  class Answers;

  std::shared_ptr<Answers> answers;
  std::unique_ptr<host::ModuleServer> server;
  int port = 0;
};

// The local address from which `host` is reached (no packet is sent).
std::string LocalAddressTowards(const std::string& host, int port);

}  // namespace ovra::tools
