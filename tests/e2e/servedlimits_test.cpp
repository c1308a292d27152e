// Load on a real moduleserver's served limits at their defaults: many
// connections from one address are served, unfinished messages and replies
// nobody reads stay within the pending-bytes budget, and the host's own
// registration keeper gets through a flood from its own address. Each test
// prints what it measured.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrokerAdminInterface.h"
#include "BrokerModuleInterface.h"
#include "support/eventually.h"
#include "support/freeport.h"
#include "support/hostprocess.h"
#include "support/process.h"
#include "support/rawconnection.h"
#include "support/serviceclient.h"
#include "support/tcpstates.h"
#include "support/wirehelpers.h"

namespace ovra::testing {
namespace {

using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using Broker = ServiceClient<BrokerModuleInterfaceClient>;
using Clock = std::chrono::steady_clock;

constexpr long kMiB = 1024;  // in kB, as /proc counts
// The documented worst case: three times the default budget (strings copied
// as they grow, freed blocks not yet reused), and what the host holds beside
// it for a connection's thread and buffers.
constexpr long kPendingKb = 64 * kMiB;
constexpr long kPerConnectionKb = 64;
long WorstCaseKb(int connections) { return 3 * kPendingKb + connections * kPerConnectionKb; }

ModuleConnectionInfo Record(int i, size_t nameBytes = 8, size_t hostBytes = 8) {
  ModuleConnectionInfo info;
  const std::string number = std::to_string(i);
  info.name = number + std::string(nameBytes > number.size() ? nameBytes - number.size() : 0, 'n');
  info.host = std::string(hostBytes, 'h');
  info.port = 1000 + i;
  return info;
}

// The start of a Register whose name claims `claimed` bytes; the name's
// bytes follow.
std::string RegisterClaiming(int32_t claimed) {
  MemoryWire wire;
  wire.protocol->writeMessageBegin("BrokerModuleInterface:Register", T_CALL, 1);
  wire.protocol->writeStructBegin("args");
  wire.protocol->writeFieldBegin("info", T_STRUCT, 1);
  wire.protocol->writeStructBegin("info");
  wire.protocol->writeFieldBegin("name", T_STRING, 1);
  wire.protocol->writeI32(claimed);
  return wire.Bytes();
}

std::string ListRequest() {
  MemoryWire wire;
  wire.protocol->writeMessageBegin("BrokerAdminInterface:List", T_CALL, 1);
  wire.protocol->writeStructBegin("args");
  wire.protocol->writeFieldBegin("prefix", T_STRING, 1);
  wire.protocol->writeString(std::string());
  wire.protocol->writeFieldEnd();
  wire.protocol->writeFieldBegin("after", T_STRING, 2);
  wire.protocol->writeString(std::string());
  wire.protocol->writeFieldEnd();
  wire.protocol->writeFieldBegin("limit", T_I32, 3);
  wire.protocol->writeI32(1000);
  wire.protocol->writeFieldEnd();
  wire.protocol->writeFieldStop();
  wire.protocol->writeStructEnd();
  wire.protocol->writeMessageEnd();
  return wire.Bytes();
}

bool StillServes(int port) {
  try {
    Broker broker(port, "BrokerModuleInterface", 20000);
    broker->Register(Record(0));
    ModuleConnectionInfo found;
    broker->GetInfo(found, Record(0).name);
    return found == Record(0);
  } catch (const std::exception&) {
    return false;
  }
}

// A connection with small socket buffers, set before it connects: a receive
// buffer and segments of an Ethernet's size make a caller that takes its
// replies slowly, as over a real network (a reply of a few hundred KB then
// waits in the host instead of in loopback's large buffers); a small send
// buffer keeps a flood of many connections from filling the kernel's memory
// for TCP (whose pressure would slow every connection down).
class SmallBuffers {
 public:
  struct Sizes {
    int receive = 0;  // 0: the system's
    int send = 0;
    int segment = 0;
  };
  SmallBuffers(int port, Sizes sizes) : fd(socket(AF_INET, SOCK_STREAM, 0)) {
    if (sizes.receive > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sizes.receive, sizeof(int));
    if (sizes.send > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sizes.send, sizeof(int));
    if (sizes.segment > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &sizes.segment, sizeof(int));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SmallBuffers() { close(fd); }
  SmallBuffers(const SmallBuffers&) = delete;
  SmallBuffers& operator=(const SmallBuffers&) = delete;

  bool Send(const std::string& bytes) {
    return connected && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(bytes.size());
  }

 private:
  const int fd;
  bool connected = false;
};

TEST(ServedLimits, SixHundredConnectionsFromOneAddressAreServed) {
  RaiseDescriptorLimit();
  auto host = StartHost();
  std::vector<std::unique_ptr<Broker>> clients;
  for (int i = 0; i < 600; ++i) {
    clients.push_back(std::make_unique<Broker>(host->Port(), "BrokerModuleInterface", 20000));
    ASSERT_NO_THROW((*clients.back())->Register(Record(i))) << i << "\n" << host->Log();
  }
  // Every connection is still open: a second call on each is answered.
  for (int i = 0; i < 600; ++i) {
    ModuleConnectionInfo found;
    ASSERT_NO_THROW((*clients[i])->GetInfo(found, Record(i).name)) << i << "\n" << host->Log();
    EXPECT_EQ(found, Record(i));
  }
  EXPECT_EQ(host->Log().find("Closed"), std::string::npos) << host->Log();
}

// Each connection sends 8 MiB of a 9 MiB name and then waits; the budget
// closes the connections holding the most until the rest fit.
TEST(ServedLimits, UnfinishedMessagesStayWithinThePendingBytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in its quarantine";
#endif
  constexpr int kConnections = 1000;
  constexpr int kChunkBytes = 64 * 1024;
  constexpr int kChunks = 8 * 1024 * 1024 / kChunkBytes;
  RaiseDescriptorLimit();
  HostSettings settings;
  settings.brokerPort = FreePort();  // no connection of the host's own
  // A sender stalled by the kernel (its TCP memory under pressure, a lost
  // segment waiting out its retransmission) waits no longer than this.
  settings.arguments = {"--message-timeout", "3000"};
  auto host = StartHost(settings);
  const pid_t pid = host->Pid();
  ASSERT_TRUE(StillServes(host->Port()));
  const long before = ResidentKilobytes(pid);
  const long peakBefore = PeakResidentKilobytes(pid);

  std::vector<std::unique_ptr<SmallBuffers>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<SmallBuffers>(host->Port(), SmallBuffers::Sizes{0, 64 * 1024, 0}));
  }
  const std::string chunk(kChunkBytes, 'n');
  const std::string start = RegisterClaiming(9 * 1024 * 1024);
  std::atomic<int> closed{0};
  std::vector<std::thread> senders;
  constexpr int kSenders = 16;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      std::vector<SmallBuffers*> mine;
      for (int i = s; i < kConnections; i += kSenders) {
        if (connections[i]->Send(start)) mine.push_back(connections[i].get());
        else ++closed;
      }
      for (int round = 0; round < kChunks && !mine.empty(); ++round) {
        std::erase_if(mine, [&](SmallBuffers* connection) {
          if (connection->Send(chunk)) return false;
          ++closed;
          return true;
        });
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  const long peakAfter = PeakResidentKilobytes(pid);
  std::cout << "[ figures ] " << closed << " of " << kConnections
            << " connections closed; VmHWM " << peakBefore << " kB before, " << peakAfter
            << " kB at the peak; VmRSS " << before << " kB before, " << ResidentKilobytes(pid)
            << " kB after the flood\n";
  EXPECT_GT(closed, 0);
  EXPECT_LT(peakAfter - peakBefore, WorstCaseKb(kConnections));
  EXPECT_TRUE(host->WaitForLog("the most when all connections held more than 67108864 "
                               "(--max-pending-bytes)"))
      << host->Log();
  EXPECT_TRUE(StillServes(host->Port())) << host->Log();
}

// 1,000 records of about 230 bytes: a List page of about 230 KB.
void FillRegistry(int port) {
  Broker broker(port, "BrokerModuleInterface", 20000);
  for (int i = 0; i < 1000; ++i) broker->Register(Record(i, 120, 100));
}

TEST(ServedLimits, RepliesNobodyReadsStayWithinThePendingBytesAndEndAtTheSendDeadline) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in its quarantine";
#endif
  constexpr int kCallers = 1024;
  RaiseDescriptorLimit();
  HostSettings settings;
  settings.brokerPort = FreePort();  // no connection of the host's own in the cap
  auto host = StartHost(settings);
  const pid_t pid = host->Pid();
  FillRegistry(host->Port());
  ASSERT_TRUE(Eventually([&] { return EstablishedOnPort(host->Port()) == 0; }));
  const long before = ResidentKilobytes(pid);
  const long peakBefore = PeakResidentKilobytes(pid);

  // Four pages each, more than the socket buffers between them take.
  const std::string request = ListRequest() + ListRequest() + ListRequest() + ListRequest();
  std::vector<std::unique_ptr<SmallBuffers>> callers;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(
        std::make_unique<SmallBuffers>(host->Port(), SmallBuffers::Sizes{16 * 1024, 0, 1400}));
    ASSERT_TRUE(callers.back()->Send(request));
  }
  const Clock::time_point sent = Clock::now();
  // The host shuts each down within the send deadline (10 s); a deadline
  // per send, restarted by each bit of progress, took three times as long.
  ASSERT_TRUE(Eventually([&] { return ServerOpenOnPort(host->Port()) == 0; }))
      << ServerOpenOnPort(host->Port()) << " callers still served";
  const Clock::time_point ended = Clock::now();
  const long peakAfter = PeakResidentKilobytes(pid);
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "[ figures ] requests sent within " << ms(sent - start) << " ms; all closed "
            << ms(ended - start) << " ms after the first; VmHWM " << peakBefore << " kB before, "
            << peakAfter << " kB at the peak (VmRSS " << before << " kB before)\n";
  EXPECT_LT(peakAfter - peakBefore, WorstCaseKb(kCallers));
  EXPECT_TRUE(host->WaitForLog("was not taken within 10000 ms (--send-timeout)")) << host->Log();
  EXPECT_TRUE(host->WaitForLog("(--max-pending-bytes)")) << host->Log();
  EXPECT_TRUE(StillServes(host->Port())) << host->Log();
}

// The host registers at itself, from the address the flood comes from: its
// keeper's connection makes room like any other and registers again once the
// record is gone.
TEST(ServedLimits, AFloodFromItsOwnAddressLeavesTheKeeperRegistering) {
  constexpr int kFlood = 5000;
  RaiseDescriptorLimit();
  HostSettings settings;
  settings.arguments = {"--check-interval", "200"};
  auto host = StartHost(settings);
  ASSERT_TRUE(host->WaitForLog("Registered BrokerModule at")) << host->Log();
  const std::string request = GetInfoCall("probe");
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<RawConnection>(host->Port()));
    ASSERT_TRUE(flood.back()->Send(request));
  }
  const auto registrations = [&] {
    const std::string log = host->Log();
    int count = 0;
    for (size_t at = log.find("Registered BrokerModule at"); at != std::string::npos;
         at = log.find("Registered BrokerModule at", at + 1)) {
      ++count;
    }
    return count;
  };
  const int registeredBefore = registrations();
  {
    Broker broker(host->Port(), "BrokerModuleInterface", 20000);
    broker->Unregister("BrokerModule");
  }
  EXPECT_TRUE(Eventually([&] { return registrations() > registeredBefore; })) << host->Log();
  EXPECT_EQ(host->Log().find("not reachable"), std::string::npos) << host->Log();
}

}  // namespace
}  // namespace ovra::testing
