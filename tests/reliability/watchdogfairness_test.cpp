// Watchdog answers that no caller can monopolise. Pings naming one victim
// address in 240 spellings and on 40 ports share that address's answer rate,
// so the connects toward the victim stay within it. A flood of pings naming
// 200 black-hole addresses (listeners on 127.0.8.x that never accept, so
// every answer and report toward them waits out a socket time-out), paced
// below the total answer rate so that the rate limits admit every ping,
// leaves a legitimate `brokerctl ping` answered during the flood and 5 s
// after it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TApplicationException.h>

#include "WatchdogInterface.h"
#include "moduleserver/wire/records.h"
#include "support/hostprocess.h"
#include "support/rawserver.h"
#include "support/serviceclient.h"

namespace ovra::reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFloodThreadsForSpellings = 4;

// A listener on a loopback address that never accepts: once its backlog of
// one is full, every further connect to it waits out its time-out.
class BlackHole {
 public:
  explicit BlackHole(const std::string& host) : host(host) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (fd < 0 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 0) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd >= 0) close(fd);
      throw std::runtime_error("BlackHole: cannot listen on " + host);
    }
    port = ntohs(address.sin_port);
  }
  ~BlackHole() { close(fd); }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  Caller AsCaller() const { return moduleserverlib::MakeCaller(host, port); }

 private:
  const std::string host;
  int fd = -1;
  int port = 0;
};

// 240 spellings of 127.0.0.1: leading zeros (octal), shortened forms, hex.
std::vector<std::string> Spellings() {
  std::vector<std::string> spellings;
  for (int zeros = 0; spellings.size() < 240; ++zeros) {
    const std::string z(zeros, '0');
    for (const std::string& spelling :
         {"127.0.0." + z + "1", "0" + z + "177.0.0.1", "127." + z + "0.0.1", "127.0." + z + "0.1",
          "127." + z + "1", "0x" + z + "7f.0.0.1", "127.0x" + z + "0.0.1", "127.0.0.0x" + z + "1"}) {
      if (spellings.size() < 240) spellings.push_back(spelling);
    }
  }
  return spellings;
}

TEST(SpellingFlood, EveryPortAndSpellingOfOneAddressSharesItsAnswerRate) {
  const auto host = testing::StartHost();
  std::vector<std::unique_ptr<testing::RawServer>> victim;  // 40 ports of 127.0.0.1
  for (int n = 0; n < 40; ++n) victim.push_back(std::make_unique<testing::RawServer>([](int) {}));
  const std::vector<std::string> spellings = Spellings();

  const auto start = Clock::now();
  const auto end = start + 3s;
  std::atomic<int> admitted{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < kFloodThreadsForSpellings; ++t) {
    flood.emplace_back([&, t] {
      try {
        testing::ServiceClient<WatchdogInterfaceClient> watchdog(host->Port(), "WatchdogInterface");
        for (size_t n = t; Clock::now() < end; n += kFloodThreadsForSpellings) {
          try {
            RequestId id;
            watchdog->Ping(id, moduleserverlib::MakeCaller(
                                   spellings[n % spellings.size()],
                                   victim[n / spellings.size() % victim.size()]->Port()));
            ++admitted;
          } catch (const apache::thrift::TApplicationException&) {
            // refused: beyond the address's rate
          }
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "Ping failed: " << e.what() << "\n" << host->Log();
      }
    });
  }
  for (auto& thread : flood) thread.join();
  EXPECT_EQ(host->Stop(60s), (testing::ExitStatus{0, 0}));  // every answer has ended
  // Every answer fails (the victim's ports close at once); the records of
  // the failures are logged for the address's first one of a window only.
  const std::string logged = host->Log();
  size_t records = 0;
  for (size_t at = logged.find("ZEL exception"); at != std::string::npos;
       at = logged.find("ZEL exception", at + 1)) {
    ++records;
  }
  EXPECT_LE(records, 8u);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int connects = 0;
  for (const auto& port : victim) connects += port->Accepted();

  // The address's burst and rate, each answer with its report to the caller
  // (and a few retries of pooled connections gone stale).
  EXPECT_LE(admitted.load(), 200 + 100 * seconds + 10);
  EXPECT_LE(connects, 2 * (200 + 100 * seconds) + 20);
  std::printf("spelling flood: %zu spellings x %zu ports of one address: %d answers admitted, "
              "%d connects toward it in %.1f s\n",
              spellings.size(), victim.size(), admitted.load(), connects, seconds);
}

constexpr int kHoles = 200;
constexpr int kFloodThreads = 4;
constexpr auto kPingGap = 4ms;  // per thread: 1,000 pings a second in all
constexpr auto kFloodTime = 8s;

// Runs `brokerctl ping` against the host; its seconds until the answer came,
// or a negative number when none came.
double LegitimatePing(int hostPort) {
  const auto start = Clock::now();
  const testing::RunResult ping = testing::RunBrokerctl(hostPort, {"ping", "--timeout", "20"});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool answered = ping.status && ping.status->code == 0;
  EXPECT_TRUE(answered) << ping.out << ping.err;
  return answered ? seconds : -1;
}

TEST(BlackHoleFlood, ALegitimatePingIsAnsweredDuringTheFloodAndFiveSecondsAfter) {
  const auto host = testing::StartHost();
  std::vector<std::unique_ptr<BlackHole>> holes;
  for (int n = 0; n < kHoles; ++n) {
    holes.push_back(std::make_unique<BlackHole>("127.0.8." + std::to_string(n + 1)));
  }

  std::atomic<int> admitted{0};
  std::atomic<int> refused{0};
  const auto floodEnd = Clock::now() + kFloodTime;
  std::vector<std::thread> flood;
  for (int t = 0; t < kFloodThreads; ++t) {
    flood.emplace_back([&, t] {
      try {
        testing::ServiceClient<WatchdogInterfaceClient> watchdog(host->Port(), "WatchdogInterface");
        auto next = Clock::now();
        for (int n = t; Clock::now() < floodEnd; n += kFloodThreads) {
          try {
            RequestId id;
            watchdog->Ping(id, holes[n % kHoles]->AsCaller());
            ++admitted;
          } catch (const apache::thrift::TApplicationException&) {
            ++refused;
          }
          next += kPingGap;
          std::this_thread::sleep_until(next);
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "Ping failed: " << e.what() << "\n" << host->Log();
      }
    });
  }
  std::this_thread::sleep_until(floodEnd - kFloodTime / 2);
  const double during = LegitimatePing(host->Port());
  for (auto& thread : flood) thread.join();
  std::this_thread::sleep_until(floodEnd + 5s);
  const double after = LegitimatePing(host->Port());

  std::printf("black-hole flood: %d pings admitted, %d refused over %d addresses in %lld s; "
              "legitimate ping answered after %.2f s during the flood, %.2f s 5 s after it "
              "(negative: not answered)\n",
              admitted.load(), refused.load(), kHoles,
              static_cast<long long>(std::chrono::seconds(kFloodTime).count()), during, after);
  EXPECT_EQ(host->Stop(60s), (testing::ExitStatus{0, 0}));
}

}  // namespace
}  // namespace ovra::reliability
