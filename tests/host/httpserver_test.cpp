// The host's HTTP server on its own, with small limits: what it refuses,
// what it answers (whole, streamed, HEAD, a throwing route, ranges ignored),
// keep-alive bounded, the deadlines that close idle, trickling and
// non-reading peers, the cap that closes the connection idle longest, and
// replies that wait (long polls) on threads of their own, bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/ops/httpserver.h"
#include "support/eventually.h"
#include "support/httpclient.h"
#include "support/rawconnection.h"

namespace ovra::host {
namespace {

using testing::Eventually;
using testing::RawConnection;

HttpReply Text(std::string body) {
  HttpReply reply;
  reply.body = std::move(body);
  return reply;
}

// Streams `chunks`, then ends with `last`.
HttpReply Streamed(std::vector<std::string> chunks, HttpReply::Chunk last) {
  auto left = std::make_shared<std::vector<std::string>>(std::move(chunks));
  HttpReply reply;
  reply.next = [left, last](std::string& chunk) {
    chunk = left->front();
    left->erase(left->begin());
    return left->empty() ? last : HttpReply::Chunk::kMore;
  };
  return reply;
}

HttpReply Routes(const HttpRequest& request) {
  if (request.path == "/") return Text("hello " + request.query);
  if (request.path == "/stream") return Streamed({"a", "", "bc"}, HttpReply::Chunk::kDone);
  if (request.path == "/cut") return Streamed({"a", "b"}, HttpReply::Chunk::kFailed);
  if (request.path == "/throw") throw std::runtime_error("bad\nthing");
  if (request.path == "/endless") {
    HttpReply reply;
    reply.next = [](std::string& chunk) {
      chunk.assign(64 * 1024, 'x');
      return HttpReply::Chunk::kMore;
    };
    return reply;
  }
  HttpReply missing = Text("not found\n");
  missing.status = 404;
  return missing;
}

struct Served {
  explicit Served(HttpLimits limits = {}) : server(limits, Routes) {
    port = server.Listen({"127.0.0.1", 0});
    server.Start();
  }
  HttpServer server;
  int port = 0;
};

// Sends `request` and reads until the server closes.
std::string Exchange(int port, const std::string& request) {
  RawConnection connection(port);
  EXPECT_TRUE(connection.Send(request));
  const auto [reply, closed] = connection.ReadToEnd();
  EXPECT_TRUE(closed) << reply;
  return reply;
}

TEST(HttpServer, RefusesBodiesMethodsOversizedAndMalformedRequestsAndCloses) {
  HttpLimits limits;
  limits.headerBytes = 1024;
  Served served(limits);
  struct Case {
    std::string request;
    std::string statusLine;
  };
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 413 Payload Too Large"},
      {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHo st: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {std::string("\x01\x02\x03 nonsense\r\n\r\n"), "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    const std::string reply = Exchange(served.port, c.request);
    EXPECT_EQ(reply.substr(0, c.statusLine.size()), c.statusLine) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  }
  EXPECT_NE(Exchange(served.port, cases[0].request).find("Allow: GET, HEAD\r\n"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return served.server.Closures().refused == cases.size() + 1; }));
}

TEST(HttpServer, AnswersWholeStreamedHeadAndThrowingRoutesAndIgnoresRanges) {
  Served served;
  const testing::HttpReply whole = testing::HttpGet(served.port, "/?prefix=a%26b");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "hello prefix=a%26b");
  EXPECT_EQ(whole.contentType, "text/plain; charset=utf-8");
  const testing::HttpReply streamed = testing::HttpGet(served.port, "/stream");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_TRUE(streamed.chunked);
  EXPECT_EQ(streamed.body, "abc");
  const testing::HttpReply thrown = testing::HttpGet(served.port, "/throw");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "bad\\nthing\n");
  EXPECT_EQ(testing::HttpGet(served.port, "/nowhere").status, 404);

  const std::string head =
      Exchange(served.port, "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
  // A reply cut short ends after the chunks before the failure, without the last chunk.
  const std::string cut = Exchange(served.port, "GET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(cut.substr(cut.find("\r\n\r\n")), "\r\n\r\n1\r\na\r\n") << cut;
  const std::string ranged = Exchange(
      served.port, "GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0,0-,1-2\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ranged.substr(0, 15), "HTTP/1.1 200 OK") << ranged;
  EXPECT_EQ(ranged.substr(ranged.size() - 10), "\r\n\r\nhello ");
}

TEST(HttpServer, KeepAliveEndsAfterTheRequestLimit) {
  HttpLimits limits;
  limits.requestsPerConnection = 3;
  Served served(limits);
  std::string pipelined;
  for (int i = 0; i < 5; ++i) pipelined += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string replies = Exchange(served.port, pipelined);
  size_t answered = 0;
  for (size_t at = replies.find("HTTP/1.1 200"); at != std::string::npos;
       at = replies.find("HTTP/1.1 200", at + 1)) {
    ++answered;
  }
  EXPECT_EQ(answered, 3u) << replies;
  EXPECT_EQ(replies.find("Connection: close\r\n"), replies.rfind("Connection: close\r\n"));
  EXPECT_GT(replies.find("Connection: close\r\n"), replies.rfind("HTTP/1.1 200"));
}

// Progress does not extend a deadline: a peer that keeps sending a header
// byte by byte is closed once the request deadline has passed.
TEST(HttpServer, DeadlinesCloseIdleTricklingAndNonReadingPeers) {
  HttpLimits limits;
  limits.idle = std::chrono::milliseconds(300);
  limits.request = std::chrono::milliseconds(300);
  limits.reply = std::chrono::milliseconds(300);
  Served served(limits);

  RawConnection idle(served.port);
  EXPECT_EQ(idle.ReadToEnd(), (std::pair<std::string, bool>{"", true}));

  RawConnection trickling(served.port);
  ASSERT_TRUE(trickling.Send("GET / HTTP/1.1\r\nX-Slow: "));
  EXPECT_TRUE(Eventually([&] { return !trickling.Send("s"); }));

  RawConnection notReading(served.port);
  ASSERT_TRUE(notReading.Send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(Eventually([&] { return served.server.Closures().replyDeadline == 1; }));

  EXPECT_TRUE(Eventually([&] { return served.server.OpenConnections() == 0; }));
  const HttpClosures closures = served.server.Closures();
  EXPECT_EQ(closures.idle, 1u);
  EXPECT_EQ(closures.requestDeadline, 1u);
  EXPECT_EQ(closures.replyDeadline, 1u);
}

TEST(HttpServer, AtTheCapTheConnectionIdleLongestIsClosed) {
  HttpLimits limits;
  limits.maxConnections = 3;
  Served served(limits);
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(served.port));
    // One at a time, so that the server sees them in this order.
    ASSERT_TRUE(Eventually([&] { return served.server.OpenConnections() == i + 1; }));
  }
  ASSERT_TRUE(waiting[0]->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "));  // still idle: no whole request

  const testing::HttpReply newest = testing::HttpGet(served.port, "/");
  EXPECT_EQ(newest.status, 200);
  EXPECT_EQ(waiting[0]->ReadToEnd(), (std::pair<std::string, bool>{"", true}));
  ASSERT_TRUE(waiting[1]->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(waiting[1]->ReadToEnd().first.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(served.server.Closures().connectionCap, 1u);
}

// Waits that end when released, counted while they wait.
struct Waits {
  std::atomic<int> waiting{0};
  std::atomic<bool> released{false};

  HttpReply Route(const HttpRequest& request) {
    if (request.path != "/wait") return Text("at once");
    HttpReply reply;
    reply.wait = [this] {
      ++waiting;
      Eventually([&] { return released.load(); });
      --waiting;
      return Text("waited");
    };
    return reply;
  }
};

// Held waits take none of the route workers (there is one): other requests
// are answered while they wait; one beyond the limit is refused at once, and
// a wait's slot is free again once it has answered.
TEST(HttpServer, WaitsRunBesideTheWorkersBoundedInNumber) {
  HttpLimits limits;
  limits.workers = 1;
  limits.maxWatches = 2;
  Waits waits;
  HttpServer server(limits, [&](const HttpRequest& request) { return waits.Route(request); });
  const int port = server.Listen({"127.0.0.1", 0});
  server.Start();
  std::vector<std::future<testing::HttpReply>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::async(std::launch::async, [port] { return testing::HttpGet(port, "/wait"); }));
  }
  ASSERT_TRUE(Eventually([&] { return waits.waiting == 2; }));

  const testing::HttpReply refused = testing::HttpGet(port, "/wait");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many watches\n");
  EXPECT_EQ(testing::HttpGet(port, "/").body, "at once");

  waits.released = true;
  for (auto& reply : held) {
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const testing::HttpReply answered = reply.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, "waited");
  }
  EXPECT_EQ(testing::HttpGet(port, "/wait").body, "waited");
}

// The deadlines count the peer's part only: a wait longer than the request,
// idle and reply deadlines together still gets its reply.
TEST(HttpServer, AWaitIsNotCutByTheDeadlines) {
  HttpLimits limits;
  limits.idle = limits.request = limits.reply = std::chrono::milliseconds(100);
  HttpServer server(limits, [](const HttpRequest&) {
    HttpReply reply;
    reply.wait = [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the wait itself
      return Text("waited");
    };
    return reply;
  });
  const int port = server.Listen({"127.0.0.1", 0});
  server.Start();
  const testing::HttpReply answered = testing::HttpGet(port, "/");
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "waited");
  EXPECT_EQ(server.Closures().replyDeadline, 0u);
}

}  // namespace
}  // namespace ovra::host
