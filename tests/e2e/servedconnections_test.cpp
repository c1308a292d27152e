// The limits on a real moduleserver's served connections, tried from
// outside: slots held by idle, trickling and non-reading peers are given
// back, one address cannot take every slot, a connection closed for a limit
// is logged and counted, a connection without a thread is closed while
// serving goes on, and a stop ends even when a peer does not read its
// replies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/httpclient.h"
#include "support/otherusercopy.h"
#include "support/rawconnection.h"
#include "support/serviceclient.h"
#include "support/tcpstates.h"
#include "support/wirehelpers.h"

namespace ovra::testing {
namespace {

using Broker = ServiceClient<BrokerModuleInterfaceClient>;

ModuleConnectionInfo Probe() {
  ModuleConnectionInfo probe;
  probe.name = "probe";
  probe.host = "10.9.9.9";
  probe.port = 99;
  return probe;
}

// A registration and its lookup on a fresh connection.
bool StillServes(int port) {
  try {
    Broker broker(port, "BrokerModuleInterface", 20000);
    broker->Register(Probe());
    ModuleConnectionInfo found;
    broker->GetInfo(found, "probe");
    return found == Probe();
  } catch (const std::exception&) {
    return false;
  }
}

// A peer on its own thread: sends what `next` gives, pausing between sends,
// until a send fails or the peer is destroyed. It never reads.
class BusyPeer {
 public:
  BusyPeer(int port, std::function<std::string()> next, std::chrono::milliseconds pause)
      : connection(port), thread([this, next, pause] {
          while (!ending && connection.Send(next())) std::this_thread::sleep_for(pause);
          if (!ending) dropped = true;
        }) {}
  ~BusyPeer() {
    ending = true;
    connection.ShutDown();
    thread.join();
  }

  int LocalPort() const { return connection.LocalPort(); }
  // True once a send failed: the host closed the connection.
  bool Dropped() const { return dropped; }

 private:
  RawConnection connection;
  std::atomic<bool> ending{false};
  std::atomic<bool> dropped{false};
  std::thread thread;
};

// Requests in batches, never reading a reply.
std::unique_ptr<BusyPeer> NonReadingPeer(int port) {
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += GetInfoCall("probe");
  return std::make_unique<BusyPeer>(port, [batch] { return batch; }, std::chrono::milliseconds(0));
}

// A message that never completes, one byte at a time: a string claiming
// 1000 bytes.
std::unique_ptr<BusyPeer> TricklingPeer(int port) {
  MemoryWire wire;
  wire.protocol->writeMessageBegin("BrokerModuleInterface:GetInfo",
                                   apache::thrift::protocol::T_CALL, 1);
  wire.protocol->writeStructBegin("args");
  wire.protocol->writeFieldBegin("module_name", apache::thrift::protocol::T_STRING, 1);
  wire.protocol->writeI32(1000);
  const std::string start = wire.Bytes();
  auto sent = std::make_shared<size_t>(0);
  return std::make_unique<BusyPeer>(
      port,
      [start, sent] {
        const size_t at = (*sent)++;
        return at < start.size() ? std::string(1, start[at]) : std::string("a");
      },
      std::chrono::milliseconds(100));
}

// The host's side of a peer's connection, as the kernel shows it.
std::optional<TcpSocketState> HostSide(HostProcess& host, int peerPort) {
  return TcpState(host.Port(), peerPort);
}

TEST(ServedConnections, ANewClientIsServedWhileTheCapIsFullOfIdleAndTricklingPeers) {
  struct Case {
    std::string what;
    int idle;
    int trickling;
    std::string messageTimeoutMs;
  };
  // With idle peers the message deadline is far off, so only closing the
  // oldest idle connection can make room in time.
  const std::vector<Case> cases = {
      {"idle and trickling peers", 2, 2, "60000"},
      {"trickling peers only", 0, 4, "1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostSettings settings;
    settings.arguments = {"--max-connections", "4", "--message-timeout", c.messageTimeoutMs};
    settings.brokerPort = FreePort();  // no connection of the host's own in the cap
    auto host = StartHost(settings);
    std::vector<std::unique_ptr<Broker>> idle;
    for (int i = 0; i < c.idle; ++i) {
      idle.push_back(std::make_unique<Broker>(host->Port(), "BrokerModuleInterface"));
      (*idle.back())->Register(Probe());
    }
    std::vector<std::unique_ptr<BusyPeer>> trickling;
    for (int i = 0; i < c.trickling; ++i) {
      trickling.push_back(TricklingPeer(host->Port()));
      const int port = trickling.back()->LocalPort();
      ASSERT_TRUE(Eventually([&] {
        const auto state = HostSide(*host, port);
        return state && state->unreadBytes == 0;
      })) << "the host did not take up a trickling peer";
    }
    EXPECT_TRUE(StillServes(host->Port())) << host->Log();
    if (c.idle > 0) {
      // Which one is idle the longest depends on when each host thread got
      // back to waiting after its reply; exactly one of them made room.
      int closed = 0;
      for (const auto& peer : idle) {
        try {
          ModuleConnectionInfo found;
          (*peer)->GetInfo(found, "probe");
        } catch (const std::exception&) {
          ++closed;
        }
      }
      EXPECT_EQ(closed, 1) << "not one idle connection was closed to make room";
    } else {
      EXPECT_TRUE(Eventually([&] { return trickling.front()->Dropped(); }));
    }
  }
}

TEST(ServedConnections, OneAddressCannotTakeEverySlot) {
  HostSettings settings;
  settings.arguments = {"--max-connections-per-peer", "2"};
  // A broker elsewhere (not there): the host's own registration would take
  // a connection from 127.0.0.1 too.
  settings.brokerPort = FreePort();
  auto host = StartHost(settings);
  // The start-up probe that found the port open also came from 127.0.0.1:
  // only once the host has closed it do the two below hold the address.
  ASSERT_TRUE(Eventually([&] { return EstablishedOnPort(host->Port()) == 0; }));
  std::unique_ptr<RawConnection> first = StalledConnection(host->Port());
  std::unique_ptr<RawConnection> second = StalledConnection(host->Port());
  // Both inside a message, so neither is idle and can make room.
  for (const auto* stalled : {first.get(), second.get()}) {
    ASSERT_TRUE(Eventually([&] {
      const auto state = HostSide(*host, stalled->LocalPort());
      return state && state->unreadBytes == 0;
    }));
  }
  RawConnection third(host->Port());
  ASSERT_TRUE(third.Send(GetInfoCall("probe")));
  const auto [reply, closed] = third.ReadToEnd();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(reply.empty());
  EXPECT_TRUE(host->WaitForLog(
      "Closed a connection from 127.0.0.1: the address holds 2 connections (1 so far)"))
      << host->Log();
  first.reset();
  // Once the host has seen the first one go, the address has room again.
  EXPECT_TRUE(Eventually([&] { return StillServes(host->Port()); })) << host->Log();
}

TEST(ServedConnections, AOneMebibyteStringIsServedAtTheDefaults) {
  auto host = StartHost();
  Broker broker(host->Port(), "BrokerModuleInterface", 20000);
  ModuleConnectionInfo huge = Probe();
  huge.host = std::string(1024 * 1024, 'h');
  // Ignored by the broker for its host, but answered on a connection that
  // goes on serving.
  ASSERT_NO_THROW(broker->Register(huge)) << host->Log();
  broker->Register(Probe());
  ModuleConnectionInfo found;
  broker->GetInfo(found, "probe");
  EXPECT_EQ(found, Probe());
}

// The start of a Register call, up to its record's name field.
MemoryWire RegisterStart() {
  MemoryWire wire;
  wire.protocol->writeMessageBegin("BrokerModuleInterface:Register",
                                   apache::thrift::protocol::T_CALL, 1);
  wire.protocol->writeStructBegin("args");
  wire.protocol->writeFieldBegin("info", apache::thrift::protocol::T_STRUCT, 1);
  wire.protocol->writeStructBegin("info");
  return wire;
}

std::string NameClaiming(int32_t bytes) {
  MemoryWire wire = RegisterStart();
  wire.protocol->writeFieldBegin("name", apache::thrift::protocol::T_STRING, 1);
  wire.protocol->writeI32(bytes);
  return wire.Bytes() + std::string(100, 'n');
}

std::string ListClaiming(int32_t elements) {
  MemoryWire wire = RegisterStart();
  wire.protocol->writeFieldBegin("junk", apache::thrift::protocol::T_LIST, 9);
  wire.protocol->writeListBegin(apache::thrift::protocol::T_STRING,
                                static_cast<uint32_t>(elements));
  return wire.Bytes();
}

TEST(ServedConnections, AConnectionClosedForALimitIsLoggedAndCounted) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string line;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a string beyond its limit", NameClaiming(10000),
       "a string of 10000 bytes, longer than 8192 (--max-string-size)", "string_size"},
      {"a message beyond its limit", NameClaiming(5000),
       "a message longer than 4096 bytes (--max-message-size); ", "message_size"},
      {"a list beyond its limit", ListClaiming(11),
       "a list, set or map of 11 elements, more than 10 (--max-container-size)",
       "container_size"},
      {"a message that stops arriving", NameClaiming(1000),
       "silent for 500 ms (--idle-timeout)", "idle_timeout"},
  };
  HostSettings settings;
  settings.arguments = {"--max-string-size", "8192",   "--max-message-size", "4096",
                        "--max-container-size", "10", "--idle-timeout",     "500",
                        "--http", "127.0.0.1:0"};
  // No connection of the host's own, whose idle close would take the one
  // line a minute for the address.
  settings.brokerPort = FreePort();
  auto host = StartHost(settings);
  const int http = HttpPort(*host).value_or(0);
  ASSERT_NE(http, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection peer(host->Port());
    ASSERT_TRUE(peer.Send(c.bytes));
    const auto [reply, closed] = peer.ReadToEnd();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(host->WaitForLog("Closed a connection from 127.0.0.1: " + c.line)) << host->Log();
    const std::string sample = "moduleserver_connections_closed_total{reason=\"" + c.reason + "\"} ";
    const std::string metrics = HttpGet(http, "/metrics").body;
    const size_t at = metrics.find(sample);
    ASSERT_NE(at, std::string::npos) << metrics;
    EXPECT_GE(std::stol(metrics.substr(at + sample.size())), 1) << metrics;
  }
}

TEST(ServedConnections, AnAddressAtItsShareMakesRoomByClosingItsConnectionIdleTheLongest) {
  HostSettings settings;
  settings.arguments = {"--max-connections-per-peer", "2"};
  settings.brokerPort = FreePort();  // no connection of the host's own from 127.0.0.1
  auto host = StartHost(settings);
  ASSERT_TRUE(Eventually([&] { return EstablishedOnPort(host->Port()) == 0; }));
  Broker older(host->Port(), "BrokerModuleInterface");
  older->Register(Probe());
  Broker newer(host->Port(), "BrokerModuleInterface");
  newer->Register(Probe());
  // Idle now, `older` the longest: a third connection from the address
  // takes its place.
  EXPECT_TRUE(StillServes(host->Port())) << host->Log();
  EXPECT_TRUE(host->WaitForLog("Closed the connection idle the longest, from 127.0.0.1: the "
                               "address holds 2 connections (1 so far)"))
      << host->Log();
  ModuleConnectionInfo found;
  EXPECT_ANY_THROW(older->GetInfo(found, "probe"));
  EXPECT_NO_THROW(newer->GetInfo(found, "probe"));
}

TEST(ServedConnections, ServedSocketsCarryKeepalive) {
  auto host = StartHost();
  RawConnection peer(host->Port());
  ASSERT_TRUE(peer.Send(GetInfoCall("probe")));
  EXPECT_TRUE(Eventually([&] {
    const auto state = HostSide(*host, peer.LocalPort());
    return state && state->keepaliveTimer;
  }));
}

TEST(ServedConnections, APeerThatDoesNotReadItsRepliesIsDroppedAfterTheSendTimeOut) {
  HostSettings settings;
  settings.arguments = {"--send-timeout", "500"};
  auto host = StartHost(settings);
  const auto peer = NonReadingPeer(host->Port());
  EXPECT_TRUE(Eventually([&] { return peer->Dropped(); })) << host->Log();
  EXPECT_TRUE(StillServes(host->Port())) << host->Log();
}

TEST(ServedConnections, AStopEndsWhileAPeerDoesNotReadItsReplies) {
  HostSettings settings;
  settings.arguments = {"--send-timeout", "0", "--stop-timeout", "1000"};
  auto host = StartHost(settings);
  const auto peer = NonReadingPeer(host->Port());
  // The host is blocked sending replies nobody reads: its replies wait in
  // its send queue, and it stopped reading, so the peer's requests wait in
  // the peer's. (How much the host's receive queue holds then depends on how
  // far the kernel grew its buffer, which is less on a loaded machine.)
  ASSERT_TRUE(Eventually([&] {
    const auto hostSide = HostSide(*host, peer->LocalPort());
    const auto peerSide = TcpState(peer->LocalPort(), host->Port());
    return hostSide && peerSide && hostSide->unsentBytes > 0 && peerSide->unsentBytes > 0;
  }));
  EXPECT_EQ(host->Stop(), (ExitStatus{0, 0})) << host->Log();
  const std::string log = host->Log();
  const size_t unregistered = log.find("Unregistered BrokerModule");
  ASSERT_NE(unregistered, std::string::npos) << log;
  EXPECT_LT(unregistered, log.find("Stopped serving on")) << log;
  EXPECT_NE(log.find("BrokerModule stopped"), std::string::npos) << log;
}

// RLIMIT_NPROC counts the threads of the host's user, and binds no root
// process: as root the host runs as a user of its own (no account; a shared
// one such as nobody would count other programs' threads too), from a copy
// that user may run wherever the checkout lies, logging to a directory it may
// write.
TEST(ServedConnections, AConnectionWithoutAThreadIsClosedAndServingGoesOn) {
  const uid_t user = 2000000000 + static_cast<uid_t>(getpid());
  const OtherUserCopy copy(BinaryPath("moduleserver"), BROKER_MODULE_PATH);
  const std::string logFile = copy.Files() + "/host.log";
  HostSettings settings;
  if (geteuid() == 0) {
    const std::string unusable = copy.UnusableBy(user);
    if (!unusable.empty()) GTEST_SKIP() << "the host cannot run as another user: " << unusable;
    const std::string id = std::to_string(user);
    settings.launcher = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  settings.launcher.insert(settings.launcher.end(), {"/usr/bin/prlimit", "--nproc=16:16"});
  settings.arguments = {"--log-file", logFile};
  auto host = std::make_unique<HostProcess>(copy.Program(), settings);
  const auto logHas = [&](const std::string& text) {
    return ReadFile(logFile).find(text) != std::string::npos;
  };
  // Registered first, so that the stop has a registration to end.
  ASSERT_TRUE(Eventually([&] { return logHas("Registered BrokerModule at"); }));
  {
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(StalledConnection(host->Port()));
    EXPECT_TRUE(Eventually([&] { return logHas("Closed a connection: no thread for it ("); }))
        << ReadFile(logFile);
  }
  // Once the flood's threads have ended, there are threads for new ones.
  EXPECT_TRUE(Eventually([&] { return StillServes(host->Port()); })) << ReadFile(logFile);
  EXPECT_EQ(host->Stop(), (ExitStatus{0, 0})) << ReadFile(logFile);
  EXPECT_TRUE(logHas("Unregistered BrokerModule")) << ReadFile(logFile);
  EXPECT_TRUE(logHas("BrokerModule stopped")) << ReadFile(logFile);
}

}  // namespace
}  // namespace ovra::testing
