#include "support/testserver.h"

#include "support/eventually.h"

namespace ovra::testing {

TestServer::TestServer(std::shared_ptr<apache::thrift::TProcessor> processor,
                       const std::string& host)
    : server(std::make_unique<host::ModuleServer>(client::Address{host, 0}, host::ServerLimits{})) {
  port = server->Listen().port;
  server->Start(std::move(processor));
}

TestServer::~TestServer() {
  // Threads still inside the processor after the stop time-out keep the
  // server, as the host does.
  if (!server->Stop()) static_cast<void>(server.release());
}

int TestServer::Accepted() { return static_cast<int>(server->AdmittedConnections()); }

int TestServer::Open() { return static_cast<int>(server->OpenConnections()); }

bool TestServer::WaitForOpen(int count, std::chrono::milliseconds limit) {
  return Eventually([&] { return Open() == count; }, limit);
}

}  // namespace ovra::testing
