// A real moduleserver's served connections from half-open peers: clients
// whose machine went away, so that every packet the host sends them is lost
// and its socket stays established with its FIN and keepalive probes
// unanswered. When they fill the cap, new clients are served, those idle the
// longest closed to make room; keepalive ends them on its own; and they do
// not hold up a stop. The test runs in a network of its own, where a socket
// may drop what reaches it.
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <thrift/protocol/TMultiplexedProtocol.h>

#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/halfopenpeer.h"
#include "support/hostprocess.h"
#include "support/httpclient.h"
#include "support/privatenetwork.h"
#include "support/serviceclient.h"
#include "support/tcpstates.h"
#include "support/wirehelpers.h"

namespace ovra::testing {
namespace {

using Broker = ServiceClient<BrokerModuleInterfaceClient>;
using Vanishes = HalfOpenPeer::Vanishes;

std::string GetInfoRequest() {
  MemoryWire wire;
  BrokerModuleInterfaceClient client(
      std::make_shared<apache::thrift::protocol::TMultiplexedProtocol>(wire.protocol,
                                                                        "BrokerModuleInterface"));
  client.send_GetInfo("probe");
  return wire.Bytes();
}

// A lookup on a client's own connection; false when it is not answered.
bool Answers(Broker& client) {
  try {
    ModuleConnectionInfo found;
    client->GetInfo(found, "probe");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The host's table of served connections as its metrics show it; -1 when
// the page does not answer.
int OpenConnections(int httpPort) {
  const std::string series = "moduleserver_connections_open ";
  std::istringstream lines(HttpGet(httpPort, "/metrics").body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series, 0) == 0) return std::stoi(line.substr(series.size()));
  }
  return -1;
}

class HalfOpenPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = EnterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << "half-open peers need a network of the test's own: " << why;
  }

  // A host with `arguments`, its broker elsewhere (not there), so that no
  // connection of its own registration is served; its metrics on `httpPort`.
  std::unique_ptr<HostProcess> Start(std::vector<std::string> arguments) {
    HostSettings settings;
    settings.arguments = std::move(arguments);
    settings.arguments.insert(settings.arguments.end(), {"--http", "0"});
    settings.brokerPort = FreePort();
    auto host = StartHost(settings);
    const std::optional<int> port = HttpPort(*host);
    if (!port) throw std::runtime_error("the host named no HTTP port: " + host->Log());
    httpPort = *port;
    return host;
  }

  int httpPort = 0;
};

TEST_F(HalfOpenPeers, NewClientsAreServedWhenTheyFillTheCap) {
  constexpr int kCap = 8;
  constexpr int kNewClients = 3;
  // The idle limit and keepalive far off: only closing the connections idle
  // the longest can make room.
  auto host = Start({"--max-connections", std::to_string(kCap), "--message-timeout", "10000"});
  // The start-up probe that found the port open is closed and has left the
  // table: the peers below are the only ones there.
  ASSERT_TRUE(Eventually([&] {
    return ServerOpenOnPort(host->Port()) == 0 && OpenConnections(httpPort) == 0;
  })) << host->Log();
  std::vector<std::unique_ptr<HalfOpenPeer>> vanished;
  for (int i = 0; i < kCap; ++i) {
    vanished.push_back(
        std::make_unique<HalfOpenPeer>(host->Port(), GetInfoRequest(), Vanishes::kAfterTheReply));
  }
  ASSERT_TRUE(Eventually([&] { return OpenConnections(httpPort) == kCap; }))
      << OpenConnections(httpPort);

  // Each new client waits for an answer well past the message time-out: a
  // client left in the listen queue fails instead of hanging the test.
  std::vector<std::unique_ptr<Broker>> clients;
  for (int i = 0; i < kNewClients; ++i) {
    clients.push_back(std::make_unique<Broker>(host->Port(), "BrokerModuleInterface", 20000));
    EXPECT_TRUE(Answers(*clients.back())) << "new client " << i << "\n" << host->Log();
  }
  // Each new client made room by closing one half-open peer: the one idle
  // the longest, which depends on when each host thread got back to waiting
  // after its reply. The host's FIN never reached the peers.
  const auto released = [&] {
    return std::count_if(vanished.begin(), vanished.end(),
                         [](const auto& peer) { return !peer->ServerHolds(); });
  };
  EXPECT_TRUE(Eventually([&] { return released() == kNewClients; })) << released();
  for (const auto& peer : vanished) EXPECT_TRUE(peer->Established());
  EXPECT_TRUE(Eventually([&] { return OpenConnections(httpPort) == kCap; }))
      << OpenConnections(httpPort);
  EXPECT_TRUE(host->WaitForLog("Closed the connection idle the longest, from 127.0.0.1: all 8 "
                               "connections are taken (1 so far)"))
      << host->Log();
  for (auto& client : clients) EXPECT_TRUE(Answers(*client));

  // Half-open peers do not hold up a stop.
  EXPECT_EQ(host->Stop(), (ExitStatus{0, 0})) << host->Log();
  EXPECT_NE(host->Log().find("BrokerModule stopped"), std::string::npos) << host->Log();
}

TEST_F(HalfOpenPeers, KeepaliveEndsThemWithoutANewClient) {
  // No idle limit: only keepalive can end them.
  auto host = Start({"--keepalive", "1,1,2", "--idle-timeout", "0"});
  Broker live(host->Port(), "BrokerModuleInterface", 20000);
  ASSERT_TRUE(Answers(live));
  struct Case {
    std::string what;
    Vanishes when;
  };
  const std::vector<Case> cases = {
      {"gone while idle", Vanishes::kAfterTheReply},
      {"gone before the reply came", Vanishes::kBeforeTheReply},
  };
  std::vector<std::unique_ptr<HalfOpenPeer>> vanished;
  for (const Case& c : cases) {
    vanished.push_back(std::make_unique<HalfOpenPeer>(host->Port(), GetInfoRequest(), c.when));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(Eventually([&] { return !vanished[i]->ServerHolds(); }));
    EXPECT_TRUE(vanished[i]->Established());
  }
  // Their slots are free; the live client, silent as long, answered the
  // probes and keeps its connection.
  EXPECT_TRUE(Eventually([&] { return OpenConnections(httpPort) == 1; }))
      << OpenConnections(httpPort);
  EXPECT_TRUE(Answers(live));
}

}  // namespace
}  // namespace ovra::testing
