// TestServer: a Thrift server for tests. Serves one processor (typically a
// TMultiplexedProcessor) with a TThreadedServer on 127.0.0.1 (or another
// loopback address) at a free port,
// over the same buffered transport and binary protocol that modules use, in a
// thread of its own. Counts the connections it accepts and those that ended.
// The constructor returns once the server listens; the destructor stops it
// (open client connections are interrupted) and joins its thread. The
// counters may be read from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <thrift/TProcessor.h>
#include <thrift/server/TThreadedServer.h>

namespace ovra::testing {

class TestServer {
 public:
  explicit TestServer(std::shared_ptr<apache::thrift::TProcessor> processor,
                      const std::string& host = "127.0.0.1");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return port; }

  // Connections accepted so far, and of those the ones still open.
  int Accepted();
  int Open();

  // Waits (at most `limit`) until Open() == count; returns whether it did.
  bool WaitForOpen(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  class Events;

  bool Start(const std::shared_ptr<apache::thrift::TProcessor>& processor,
             const std::string& host);

  int port = 0;
  std::shared_ptr<Events> events;
  std::shared_ptr<apache::thrift::server::TThreadedServer> server;
  std::thread thread;
};

}  // namespace ovra::testing
