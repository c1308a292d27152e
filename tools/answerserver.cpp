#include "answerserver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include <thrift/processor/TMultiplexedProcessor.h>

#include "WatchdogResultInterface.h"
#include "host/server/startuperror.h"

namespace ovra::tools {

using namespace apache::thrift;

// The served handler.
class AnswerServer::Answers : public WatchdogResultInterfaceIf {
 public:
  void Ping(const RequestId& request_id) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      received.insert(request_id.id);
    }
    // Waiters may look for different ids, so all are woken and each checks for its own.
    arrived.notify_all();
  }

  bool WaitFor(const std::string& id, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is tested before sleeping too, so an id that arrived before the wait began
    // returns true at once.
    return arrived.wait_for(guard, limit, [&] { return received.count(id) > 0; });
  }

 private:
  std::mutex lock;  // guards received
  std::set<std::string> received;
  std::condition_variable arrived;
};

AnswerServer::AnswerServer(const std::string& host,
                           std::shared_ptr<const moduleserverlib::SocketMaker> sockets)
    : answers(std::make_shared<Answers>()) {
  auto processor = std::make_shared<TMultiplexedProcessor>();
  processor->registerProcessor("WatchdogResultInterface",
                               std::make_shared<WatchdogResultInterfaceProcessor>(answers));
  // The served stack of every module, with its default limits, on a free port.
  server = std::make_unique<host::ModuleServer>(client::Address{host, 0}, host::ServerLimits{},
                                                nullptr, std::move(sockets));
  try {
    port = server->Listen().port;
    server->Start(processor);
  } catch (const host::StartupError& e) {
    throw std::runtime_error("cannot serve the answer on " + host + ": " + e.what());
  }
}

AnswerServer::~AnswerServer() {
  // A call still inside the handler after the stop time-out keeps the server.
  if (!server->Stop()) static_cast<void>(server.release());
}

bool AnswerServer::WaitFor(const std::string& requestId, std::chrono::milliseconds limit) {
  return answers->WaitFor(requestId, limit);
}

std::string LocalAddressTowards(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    throw std::runtime_error("cannot resolve " + host);
  }
  std::string local;
  const int fd = socket(found->ai_family, SOCK_DGRAM, 0);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Connecting a datagram socket makes the system choose a route and with it a source address,
  // which getsockname then reads back.
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = address.ss_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
    if (inet_ntop(address.ss_family, raw, text, sizeof text)) local = text;
  }
  if (fd >= 0) close(fd);
  freeaddrinfo(found);
  // The socket and lookup failures above leave the text empty, so descriptor and address list are
  // released before this one throw.
  if (local.empty()) throw std::runtime_error("no local address towards " + host);
  return local;
}

}  // namespace ovra::tools
