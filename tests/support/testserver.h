// TestServer: the host's own server (ModuleServer: the accept loop, the
// served wire stack and its default limits) serving one processor (typically
// a TMultiplexedProcessor) on 127.0.0.1 (or another loopback address) at a
// free port, so that tests run on the server users get. The constructor
// returns once the port accepts; the destructor stops it (idle connections
// are closed, calls in progress finish within the stop time-out). The
// counters may be read from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <thrift/TProcessor.h>

#include "host/server/moduleserver.h"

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
  std::unique_ptr<host::ModuleServer> server;
  int port = 0;
};

}  // namespace ovra::testing
