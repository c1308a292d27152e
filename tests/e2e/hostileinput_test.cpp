// Hostile bytes on a real moduleserver's port: the host keeps serving, its
// memory stays flat, and the connection cap and idle limit hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/rawconnection.h"
#include "support/serviceclient.h"
#include "support/tcpstates.h"
#include "support/wirehelpers.h"

namespace ovra::testing {
namespace {

using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;

// A call message header for `service`:`method`, then the start of an
// argument struct.
MemoryWire CallStart(const std::string& name) {
  MemoryWire wire;
  wire.protocol->writeMessageBegin(name, T_CALL, 0);
  wire.protocol->writeStructBegin("args");
  return wire;
}

std::string ClaimedString(int32_t length) {
  MemoryWire wire = CallStart("BrokerModuleInterface:GetInfo");
  wire.protocol->writeFieldBegin("module_name", T_STRING, 1);
  wire.protocol->writeI32(length);
  return wire.Bytes() + "abc";
}

std::string ClaimedList(int32_t size) {
  MemoryWire wire = CallStart("BrokerModuleInterface:Register");
  wire.protocol->writeFieldBegin("info", T_STRUCT, 1);
  wire.protocol->writeStructBegin("info");
  wire.protocol->writeFieldBegin("junk", T_LIST, 9);
  wire.protocol->writeListBegin(T_STRING, static_cast<uint32_t>(size));
  return wire.Bytes();
}

std::string Truncated() {
  ModuleConnectionInfo info;
  info.name = "cut";
  info.host = "10.0.0.1";
  info.port = 1;
  MemoryWire wire = CallStart("BrokerModuleInterface:Register");
  wire.protocol->writeFieldBegin("info", T_STRUCT, 1);
  info.write(wire.protocol.get());
  const std::string whole = wire.Bytes();
  return whole.substr(0, whole.size() - 3);
}

std::string UnknownService() {
  MemoryWire wire = CallStart("NoSuchInterface:GetInfo");
  wire.protocol->writeFieldStop();
  wire.protocol->writeStructEnd();
  wire.protocol->writeMessageEnd();
  return wire.Bytes();
}

struct HostileCase {
  std::string name;
  std::string bytes;
};

std::vector<HostileCase> HostileCases() {
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 7) & 0xff);
  return {
      {"garbage", garbage},
      {"truncated message", Truncated()},
      {"2 GB string length", ClaimedString(0x7fffffff)},
      {"negative string length", ClaimedString(-5)},
      {"string above the string limit", ClaimedString(64 * 1024 * 1024)},
      {"list of 2^31-1 elements", ClaimedList(0x7fffffff)},
      {"unknown service name", UnknownService()},
      {"non-strict header claiming a 2 GB name", std::string("\x7f\xff\xff\xff", 4) + "abc"},
  };
}

// A registration and its lookup on a fresh connection.
bool StillServes(int port) {
  ServiceClient<BrokerModuleInterfaceClient> broker(port, "BrokerModuleInterface");
  ModuleConnectionInfo probe;
  probe.name = "probe";
  probe.host = "10.9.9.9";
  probe.port = 99;
  broker->Register(probe);
  ModuleConnectionInfo found;
  broker->GetInfo(found, "probe");
  return found == probe;
}

TEST(HostileInput, LeavesTheHostServingWithFlatMemory) {
  auto host = StartHost();
  const pid_t pid = host->GetProcess().Pid();
  const std::vector<HostileCase> cases = HostileCases();
  const auto sendAll = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(host->Port());
        ASSERT_TRUE(connection.Connected());
        ASSERT_TRUE(connection.Send(c.bytes));
        const auto [reply, closed] = connection.FinishAndRead();
        EXPECT_TRUE(closed) << "the host kept the connection";
      }
    }
  };
  sendAll(2);  // warm-up: the first connections size the host's pools
  ASSERT_TRUE(StillServes(host->Port()));
  const long before = ResidentKilobytes(pid);
  const long peakBefore = PeakResidentKilobytes(pid);
  ASSERT_GT(before, 0);
  sendAll(50);
  ASSERT_TRUE(StillServes(host->Port())) << host->Log();
  // Both now and at its peak: a buffer sized by a claimed length would have
  // been touched (and counted) even if it was freed again.
  const long after = ResidentKilobytes(pid);
  const long peakAfter = PeakResidentKilobytes(pid);
  EXPECT_LT(after - before, 16 * 1024) << "VmRSS grew from " << before << " kB to " << after
                                       << " kB";
  EXPECT_LT(peakAfter - peakBefore, 16 * 1024)
      << "VmHWM grew from " << peakBefore << " kB to " << peakAfter << " kB";
  EXPECT_TRUE(host->GetProcess().Running());
  ASSERT_EQ(host->Stop(), (ExitStatus{0, 0}));
}

// Growth allowed while connections hold claims. Under a sanitizer each
// connection's thread costs more, but reserved claims (400 MiB) still show.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kClaimsGrowthKb = 256 * 1024;
#else
constexpr long kClaimsGrowthKb = 32 * 1024;
#endif

// A claimed length costs no memory before its bytes arrive: connections that
// each claim a string of the largest size allowed and send three bytes of it
// leave the host's memory flat (reserving the claims would take 400 MiB).
TEST(HostileInput, ClaimedStringsCostOnlyTheBytesThatArrived) {
  constexpr int kConnections = 100;
  constexpr int32_t kClaimedBytes = 4 * 1024 * 1024;
  HostSettings settings;
  settings.arguments = {"--max-string-size", std::to_string(kClaimedBytes),
                        "--max-message-size", std::to_string(4 * kClaimedBytes)};
  auto host = StartHost(settings);
  const pid_t pid = host->GetProcess().Pid();
  ASSERT_TRUE(StillServes(host->Port()));
  const long before = ResidentKilobytes(pid);
  const long peakBefore = PeakResidentKilobytes(pid);
  ASSERT_GT(before, 0);

  std::vector<std::unique_ptr<RawConnection>> claims;
  for (int i = 0; i < kConnections; ++i) {
    claims.push_back(std::make_unique<RawConnection>(host->Port()));
    ASSERT_TRUE(claims.back()->Send(ClaimedString(kClaimedBytes)));
  }
  // Once the host has read all that was sent, each of its connections waits
  // inside the claimed string.
  for (const auto& claim : claims) {
    ASSERT_TRUE(Eventually([&] {
      const auto state = TcpState(host->Port(), claim->LocalPort());
      return state && state->unreadBytes == 0;
    })) << "the host did not read a connection's bytes";
  }
  const long after = ResidentKilobytes(pid);
  const long peakAfter = PeakResidentKilobytes(pid);
  EXPECT_LT(after - before, kClaimsGrowthKb)
      << "VmRSS grew from " << before << " kB to " << after << " kB";
  EXPECT_LT(peakAfter - peakBefore, kClaimsGrowthKb)
      << "VmHWM grew from " << peakBefore << " kB to " << peakAfter << " kB";
  EXPECT_TRUE(StillServes(host->Port())) << host->Log();
}

long ThreadsOf(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 8));
}

// After a burst of connections that each held strings of the largest size
// allowed, the host hands the memory back: its resident size returns to
// where it was before (kept, it would be tens of MB).
TEST(HostileInput, MemoryOfABurstOfConnectionsIsHandedBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in its quarantine";
#endif
  constexpr int kConnections = 500;
  constexpr int32_t kStringBytes = 16 * 1024;
  HostSettings settings;
  // The burst holds its messages open for as long as the checks below take,
  // which on a loaded machine may pass the message deadline and idle limit.
  settings.arguments = {"--max-connections-per-peer", std::to_string(kConnections),
                        "--message-timeout", "0", "--idle-timeout", "0"};
  settings.brokerPort = FreePort();  // no connection of the host's own from 127.0.0.1
  auto host = StartHost(settings);
  const pid_t pid = host->GetProcess().Pid();
  ASSERT_TRUE(StillServes(host->Port()));
  const long threads = ThreadsOf(pid);
  const long before = ResidentKilobytes(pid);

  MemoryWire wire = CallStart("BrokerModuleInterface:Register");
  wire.protocol->writeFieldBegin("info", T_STRUCT, 1);
  wire.protocol->writeStructBegin("info");
  wire.protocol->writeFieldBegin("name", T_STRING, 1);
  wire.protocol->writeString(std::string(kStringBytes, 'n'));
  wire.protocol->writeFieldBegin("host", T_STRING, 2);
  wire.protocol->writeI32(kStringBytes);
  const std::string held = wire.Bytes() + std::string(kStringBytes - 1, 'h');
  {
    std::vector<std::unique_ptr<RawConnection>> burst;
    for (int i = 0; i < kConnections; ++i) {
      burst.push_back(std::make_unique<RawConnection>(host->Port()));
      ASSERT_TRUE(burst.back()->Send(held));
    }
    for (const auto& connection : burst) {
      ASSERT_TRUE(Eventually([&] {
        const auto state = TcpState(host->Port(), connection->LocalPort());
        return state && state->unreadBytes == 0;
      })) << "the host did not read a connection's bytes";
    }
    EXPECT_GT(ResidentKilobytes(pid) - before, 8 * 1024) << "the burst did not cost memory";
  }
  ASSERT_TRUE(Eventually([&] { return ThreadsOf(pid) <= threads; }))
      << "the connections' threads did not end";
  EXPECT_TRUE(Eventually([&] { return ResidentKilobytes(pid) - before < 4 * 1024; }))
      << "VmRSS stayed at " << ResidentKilobytes(pid) << " kB after the burst (" << before
      << " kB before)";
}

TEST(HostileInput, AnUnknownServiceIsAnsweredWithAnException) {
  auto host = StartHost();
  RawConnection connection(host->Port());
  ASSERT_TRUE(connection.Connected());
  ASSERT_TRUE(connection.Send(UnknownService()));
  const auto [reply, closed] = connection.FinishAndRead();
  ASSERT_FALSE(reply.empty());
  const WireMessage message = ReadMessage(reply);
  EXPECT_EQ(message.name, "NoSuchInterface:GetInfo");
  EXPECT_EQ(message.type, apache::thrift::protocol::T_EXCEPTION);
  EXPECT_TRUE(StillServes(host->Port()));
}

TEST(HostileInput, StalledConnectionsBeyondTheCapWaitAndTheHostSurvives) {
  HostSettings settings;
  settings.arguments = {"--max-connections", "4"};
  settings.brokerPort = FreePort();  // no connection of the host's own in the cap
  auto host = StartHost(settings);
  {
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 64; ++i) stalled.push_back(StalledConnection(host->Port()));
  }
  EXPECT_TRUE(StillServes(host->Port())) << host->Log();
  EXPECT_TRUE(host->GetProcess().Running());
}

TEST(HostileInput, TheIdleLimitFreesSlotsHeldByStalledConnections) {
  HostSettings settings;
  settings.arguments = {"--max-connections", "2", "--idle-timeout", "300"};
  // A broker elsewhere (not there): the host's own registration, arriving
  // while the cap is full, would close the client below as the connection
  // idle the longest.
  settings.brokerPort = FreePort();
  auto host = StartHost(settings);
  std::unique_ptr<RawConnection> first = StalledConnection(host->Port());
  std::unique_ptr<RawConnection> second = StalledConnection(host->Port());
  // Both slots are taken; the client below is served once the host has
  // closed the stalled ones.
  EXPECT_TRUE(StillServes(host->Port())) << host->Log();
  EXPECT_TRUE(first->ReadToEnd().second) << "the host did not close the stalled connection";
  EXPECT_TRUE(second->ReadToEnd().second);
}

TEST(HostileInput, AFloodBeyondTheOpenFileLimitLeavesTheHostServing) {
  // Without a cap below the descriptor limit, accept() fails with EMFILE
  // during the flood and the serve loop would end.
  HostSettings settings;
  settings.launcher = {"/usr/bin/prlimit", "--nofile=320:320"};
  auto host = StartHost(settings);
  ASSERT_TRUE(host->WaitForLog("Serving at most 64 connections at once (open file limit)"))
      << host->Log();
  const pid_t pid = host->GetProcess().Pid();
  const int idle = OpenDescriptors(pid);
  {
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 400; ++i) flood.push_back(StalledConnection(host->Port()));
    // Hold the flood until the host serves (nearly) all it may serve, and no
    // more; the count of its other descriptors moves a little on its own.
    // Connections closed to make room keep their descriptor until their
    // thread has ended, so the count may pass the cap for a moment while
    // the host works through the backlog.
    EXPECT_TRUE(Eventually([&] {
      const int open = OpenDescriptors(pid);
      return open >= idle + 56 && open < idle + 64 + 16;
    })) << OpenDescriptors(pid) << " descriptors, " << idle << " when idle";
  }
  EXPECT_TRUE(StillServes(host->Port())) << host->Log();
  EXPECT_TRUE(host->GetProcess().Running());
  EXPECT_EQ(host->Stop(), (ExitStatus{0, 0})) << host->Log();
}

}  // namespace
}  // namespace ovra::testing
