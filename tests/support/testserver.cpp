#include "support/testserver.h"

#include <stdexcept>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "support/freeport.h"

namespace ovra::testing {

using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::protocol::TProtocol;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TBufferedTransportFactory;
using apache::thrift::transport::TServerSocket;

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

TestServer::TestServer(std::shared_ptr<apache::thrift::TProcessor> processor) {
  // A free port can be taken by someone else before we bind it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Start(processor)) return;
  }
  throw std::runtime_error("TestServer: could not listen on a free port");
}

bool TestServer::Start(const std::shared_ptr<apache::thrift::TProcessor>& processor) {
  port = FreePort();
  events = std::make_shared<Events>();
  server = std::make_shared<TThreadedServer>(
      processor, std::make_shared<TServerSocket>("127.0.0.1", port),
      std::make_shared<TBufferedTransportFactory>(), std::make_shared<TBinaryProtocolFactory>());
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
