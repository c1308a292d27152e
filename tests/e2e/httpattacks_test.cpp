// Peers that try to take the host's HTTP endpoint away: while a crowd of idle
// connections and connections trickling a header a byte at a time is open,
// /healthz and /metrics still answer, within a second.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/httpclient.h"
#include "support/process.h"

namespace ovra::testing {
namespace {

constexpr size_t kIdle = 10000;
constexpr size_t kTrickling = 1100;
constexpr std::chrono::milliseconds kAnswerLimit(1000);

// Connections to 127.0.0.1:`port` opened without waiting for the server to
// accept them; each can be sent the next byte of a header that never ends.
class Crowd {
 public:
  Crowd(int port, size_t count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    for (size_t i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fds.push_back(fd);
    }
  }
  ~Crowd() {
    for (int fd : fds) close(fd);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  size_t Size() const { return fds.size(); }

  // One more byte on every connection that takes it.
  void Trickle() {
    const char byte = header[sent % header.size()];
    for (int fd : fds) send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ++sent;
  }

 private:
  const std::string header = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::vector<int> fds;
  size_t sent = 0;
};

// Trickles a byte to `crowd` every half second until destroyed.
class Trickler {
 public:
  explicit Trickler(Crowd& crowd)
      : thread([this, &crowd] {
          std::unique_lock<std::mutex> guard(lock);
          while (!stopping) {
            crowd.Trickle();
            ++rounds;
            wake.wait_for(guard, std::chrono::milliseconds(500), [this] { return stopping; });
          }
        }) {}
  ~Trickler() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    wake.notify_all();
    thread.join();
  }

  std::atomic<int> rounds{0};

 private:
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};

TEST(HttpAttacks, HealthAnswersWhileIdleAndTricklingConnectionsAreOpen) {
  RaiseDescriptorLimit();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < kIdle + kTrickling + 1000) GTEST_SKIP() << "too few descriptors allowed";
  HostSettings settings;
  settings.arguments = {"--http", "127.0.0.1:0"};
  auto host = StartHost(std::move(settings));
  ASSERT_TRUE(host->WaitForLog("Registered BrokerModule at 127.0.0.1:")) << host->Log();
  const int port = HttpPort(*host).value_or(0);
  ASSERT_NE(port, 0);

  Crowd idle(port, kIdle);
  Crowd trickling(port, kTrickling);
  ASSERT_EQ(idle.Size() + trickling.Size(), kIdle + kTrickling);
  Trickler trickler(trickling);
  for (int round = 1; round <= 4; ++round) {
    ASSERT_TRUE(Eventually([&] { return trickler.rounds >= round; }));
    SCOPED_TRACE("round " + std::to_string(round));
    const auto start = std::chrono::steady_clock::now();
    const HttpReply health = HttpGet(port, "/healthz", kAnswerLimit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(health.status, 200) << "no answer within " << kAnswerLimit.count() << " ms";
    EXPECT_EQ(health.body, "ok\n");
    std::printf("/healthz answered in %lld ms\n", static_cast<long long>(took.count()));
  }
  const HttpReply metrics = HttpGet(port, "/metrics", kAnswerLimit);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("moduleserver_http_connections_closed_total{reason=\"connection_cap\"}"),
            std::string::npos);
}

}  // namespace
}  // namespace ovra::testing
