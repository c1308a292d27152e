#include "support/testserver.h"

#include <stdexcept>

#include "moduleserverlib/transport/wirestack.h"

namespace ovra::testing {

using apache::thrift::protocol::TProtocol;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadedServer;

// Tracks listening and connections; `changed` is signalled on every change.
class TestServer::Events : public TServerEventHandler {
 public:
  void preServe() override { Update([this] { listening = true; }); }
  void* createContext(std::shared_ptr<TProtocol>, std::shared_ptr<TProtocol>) override {
    Update([this] { ++accepted; });
    return nullptr;
  }
  void deleteContext(void*, std::shared_ptr<TProtocol>, std::shared_ptr<TProtocol>) override {
    Update([this] { ++ended; });
  }
  void Failed() { Update([this] { failed = true; }); }

  template <class Work>
  void Update(Work work) {
    {
      std::lock_guard<std::mutex> guard(lock);
      work();
    }
    changed.notify_all();
  }

  std::mutex lock;  // guards everything below
  std::condition_variable changed;
  bool listening = false;
  bool failed = false;
  int accepted = 0;
  int ended = 0;
};

TestServer::TestServer(std::shared_ptr<apache::thrift::TProcessor> processor,
                       const std::string& host) {
  if (!Start(processor, host)) throw std::runtime_error("TestServer: could not listen on a free port");
}

bool TestServer::Start(const std::shared_ptr<apache::thrift::TProcessor>& processor,
                       const std::string& host) {
  // The served stack of every module, with its default limits, on port 0:
  // the system picks a free port, read back once the server listens.
  moduleserverlib::ServerWire wire;
  wire.host = host;
  const moduleserverlib::ServedWire served = moduleserverlib::MakeServedWire(wire);
  events = std::make_shared<Events>();
  server = moduleserverlib::MakeThreadedServer(processor, served);
  server->setServerEventHandler(events);
  thread = std::thread([server = server, events = events] {
    try {
      server->serve();
    } catch (...) {
      events->Failed();
    }
  });
  std::unique_lock<std::mutex> guard(events->lock);
  const bool ready = events->changed.wait_for(guard, std::chrono::seconds(10), [this] {
    return events->listening || events->failed;
  });
  const bool listening = ready && events->listening;
  guard.unlock();
  if (listening) port = moduleserverlib::BoundPort(*served.socket);
  if (!listening) {
    server->stop();
    thread.join();
  }
  return listening;
}

TestServer::~TestServer() {
  server->stop();
  thread.join();
}

int TestServer::Accepted() {
  std::lock_guard<std::mutex> guard(events->lock);
  return events->accepted;
}

int TestServer::Open() {
  std::lock_guard<std::mutex> guard(events->lock);
  return events->accepted - events->ended;
}

bool TestServer::WaitForOpen(int count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(events->lock);
  return events->changed.wait_for(guard, limit, [&] {
    return events->accepted - events->ended == count;
  });
}

}  // namespace ovra::testing
