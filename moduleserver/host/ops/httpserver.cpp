/*
 * Accepts connections on one I/O thread and passes their requests to worker threads, whose replies
 * are posted back to that thread. A request goes from the session through Answer to the handler,
 * then on through Deliver, or first through Wait when the reply is a long poll. Because sessions,
 * `sessions` and `waiting` stay on the I/O thread, they need no lock; the counters are atomics.
 * Listen must come before Start, and Stop is final, since `stopping` is not cleared again.
 */
#include "host/ops/httpserver.h"

#include <atomic>
#include <list>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host/ops/httpsession.h"
#include "host/ops/waitthreads.h"
#include "moduleserver/diagnostics/logescape.h"

namespace ovra::host {

namespace asio = boost::asio;
using asio::ip::tcp;
using Closed = HttpSessionHost::Closed;

namespace {

// How long accepting pauses after a failure (out of descriptors, say).
constexpr std::chrono::milliseconds kAcceptRetry(100);

HttpReply Failure(const std::string& reason) {
  HttpReply reply;
  reply.status = 500;
  reply.body = reason + "\n";
  return reply;
}

// Keeps exceptions of a handler or a wait from leaving the thread that runs it, which would end
// the process. The text is escaped first, as it goes into the reply's body.
template <class Route>
HttpReply Routed(const Route& route) {
  try {
    return route();
  } catch (const std::exception& e) {
    return Failure(moduleserverlib::EscapeForLog(e.what()));
  } catch (...) {
    return Failure("unknown failure");
  }
}

HttpReply TooManyWatches() {
  HttpReply reply;
  reply.status = 503;
  reply.body = "too many watches\n";
  return reply;
}

}  // namespace

// The sessions and their order are touched only on the I/O thread (and by
// Stop once that thread has ended); the counters are read from any thread.
class HttpServer::State final : public HttpSessionHost {
 public:
  State(HttpLimits limits, HttpHandler handler)
      : limits(limits),
        handler(std::move(handler)),
        acceptor(io),
        retry(io),
        waits(limits.maxWatches) {}

  int Listen(const client::Address& address) try {
    tcp::resolver resolver(io);
    const tcp::endpoint endpoint =
        resolver.resolve(address.host, std::to_string(address.port),
                         tcp::resolver::numeric_service | tcp::resolver::passive)
            .begin()
            ->endpoint();
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // Asked of the socket rather than taken from `address`: with port 0 the system picks the port.
    return acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(e.code().message());
  }

  // The pool must exist before the I/O thread runs, because Answer and Work post to it. Accept
  // comes before run(), which returns at once when it has nothing to wait for.
  void Start() {
    pool = std::make_unique<asio::thread_pool>(static_cast<size_t>(limits.workers));
    Accept();
    serving = std::thread([this] { io.run(); });
  }

  // The order matters: the I/O thread and the workers have ended before this thread touches the
  // sessions. Waits stop after the workers are joined, since a worker may still start one. A
  // second call, such as the destructor's after an explicit Stop, returns at the first line;
  // without a Start there is neither thread nor pool to join.
  void Stop() {
    if (stopping) return;
    stopping = true;
    io.stop();
    if (serving.joinable()) serving.join();
    if (pool) pool->join();
    waits.Stop();
    pool.reset();  // drops the work it did not start, and the sessions it held
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    // Close() only cancels. The handlers that let go of a session, and so erase its entry, run in
    // io.run() below, which keeps this loop's iterator valid.
    for (auto& [session, entry] : sessions) session->Close();
    // run() on a stopped context returns without running a handler until restart() is called.
    io.restart();
    io.run();  // the closed sessions' operations end, and with them the sessions
  }

  // The counters are loaded one by one, so a closure counted meanwhile may show in one and not yet
  // in another.
  HttpClosures Closures() const {
    HttpClosures closures;
    closures.idle = idle.load(std::memory_order_relaxed);
    closures.requestDeadline = requestDeadline.load(std::memory_order_relaxed);
    closures.replyDeadline = replyDeadline.load(std::memory_order_relaxed);
    closures.connectionCap = connectionCap.load(std::memory_order_relaxed);
    closures.refused = refused.load(std::memory_order_relaxed);
    return closures;
  }

  int64_t OpenConnections() const { return open.load(std::memory_order_relaxed); }

  const HttpLimits& Limits() const override { return limits; }

  void Answer(HttpRequest request, std::function<void(HttpReply)> done) override {
    if (stopping) return;  // dropping `done` ends the session
    asio::post(*pool, [this, request = std::move(request), done = std::move(done)]() mutable {
      HttpReply reply = Routed([&] { return handler(request); });
      // Leaves the worker free while the poll waits: with 4 workers and 10 polls waiting, all 4
      // still take requests.
      if (reply.wait) return Wait(std::move(reply.wait), std::move(done));
      Deliver(std::move(reply), std::move(done));
    });
  }

  void Work(std::function<void()> work, std::function<void()> done) override {
    if (stopping) return;
    asio::post(*pool, [this, work = std::move(work), done = std::move(done)]() mutable {
      try {
        work();
      } catch (...) {
        // `work` tells its outcome through what it captured; a throw leaves it failed.
      }
      // Posted after a throw too, so that the session learns of the failure on its own thread.
      asio::post(io, std::move(done));
    });
  }

  // A session already listed moves to the end, which keeps the list in order of waiting. It stays
  // listed while its header is read, as Busy is called only after that.
  void Waiting(HttpSession& session) override {
    Entry& entry = sessions.at(&session);
    if (entry.waiting) waiting.erase(*entry.waiting);
    entry.waiting = waiting.insert(waiting.end(), &session);
  }

  // May be called for a session that is not listed; it then changes nothing.
  void Busy(HttpSession& session) override {
    Entry& entry = sessions.at(&session);
    if (entry.waiting) waiting.erase(*entry.waiting);
    entry.waiting.reset();
  }

  // Called from the session's destructor. The list entry goes before the map entry, which holds
  // the iterator needed to find it; otherwise `waiting` would keep a dangling pointer.
  void Ended(HttpSession& session, Closed why) override {
    Busy(session);
    // A session closed for a newer one was already taken off the count in Admit.
    if (sessions.at(&session).counted) open.fetch_sub(1, std::memory_order_relaxed);
    sessions.erase(&session);
    switch (why) {
      case Closed::kByPeer: break;
      case Closed::kIdle: idle.fetch_add(1, std::memory_order_relaxed); break;
      case Closed::kRequestDeadline: requestDeadline.fetch_add(1, std::memory_order_relaxed); break;
      case Closed::kReplyDeadline: replyDeadline.fetch_add(1, std::memory_order_relaxed); break;
      case Closed::kRefused: refused.fetch_add(1, std::memory_order_relaxed); break;
    }
  }

 private:
  struct Entry {
    // The session's place in the list, so that leaving it needs no search; empty while it is not
    // listed.
    std::optional<std::list<HttpSession*>::iterator> waiting;
    bool counted = true;  // against the cap: not yet closed for another connection
  };

  // `done` is moved along, not copied, because it holds the session: the last reference has to go
  // on the I/O thread, where Ended may change the maps.
  void Deliver(HttpReply reply, std::function<void(HttpReply)> done) {
    asio::post(io, [done = std::move(done), reply = std::move(reply)]() mutable {
      done(std::move(reply));
    });
  }

  // On a thread of the waits, or answered at once when they are all taken.
  void Wait(std::function<HttpReply()> wait, std::function<void(HttpReply)> done) {
    // Shared, so that `done` is still at hand for the refusal below when Run does not start the
    // wait.
    auto pending = std::make_shared<std::function<void(HttpReply)>>(std::move(done));
    auto reply = std::make_shared<HttpReply>();
    const bool started = waits.Run([wait = std::move(wait), reply] { *reply = Routed(wait); },
                                   [this, reply, pending] {
                                     Deliver(std::move(*reply), std::move(*pending));
                                   });
    if (!started) Deliver(TooManyWatches(), std::move(*pending));
  }

  void Accept() {
    acceptor.async_accept(io, [this](boost::system::error_code error, tcp::socket socket) {
      if (stopping || error == asio::error::operation_aborted) return;
      if (error) {
        // Accepting again at once would spin for as long as the cause lasts.
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](boost::system::error_code waited) {
          if (!waited) Accept();
        });
        return;
      }
      Admit(std::move(socket));
      Accept();
    });
  }

  // At a cap of 128 with 128 open, the oldest waiting session is closed, the count drops to 127
  // and the new one makes it 128. With none waiting the new socket is dropped. Both count once in
  // `connectionCap`.
  void Admit(tcp::socket socket) {
    if (static_cast<size_t>(open.load(std::memory_order_relaxed)) >= limits.maxConnections) {
      connectionCap.fetch_add(1, std::memory_order_relaxed);
      if (waiting.empty()) return;  // `socket` closes as it goes
      HttpSession& oldest = *waiting.front();
      Busy(oldest);
      // The closed session ends only later, when its cancelled operation completes. Taking it off
      // the count now keeps the next connection from closing another one needlessly.
      sessions.at(&oldest).counted = false;
      open.fetch_sub(1, std::memory_order_relaxed);
      oldest.Close();
    }
    auto session = std::make_shared<HttpSession>(std::move(socket), *this);
    sessions.emplace(session.get(), Entry());
    open.fetch_add(1, std::memory_order_relaxed);
    session->Start();
  }

  const HttpLimits limits;
  const HttpHandler handler;
  // Declared before the acceptor and the timer, which are built on it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::unique_ptr<asio::thread_pool> pool;
  WaitThreads waits;
  std::thread serving;
  // Atomic because Stop's caller sets it while the I/O thread reads it.
  std::atomic<bool> stopping{false};

  std::unordered_map<HttpSession*, Entry> sessions;
  std::list<HttpSession*> waiting;  // oldest wait first

  // Sessions counted against the cap; lower than sessions.size() while one closed by Admit has yet
  // to end.
  std::atomic<int64_t> open{0};
  std::atomic<uint64_t> idle{0};
  std::atomic<uint64_t> requestDeadline{0};
  std::atomic<uint64_t> replyDeadline{0};
  std::atomic<uint64_t> connectionCap{0};
  std::atomic<uint64_t> refused{0};
};

HttpServer::HttpServer(HttpLimits limits, HttpHandler handler)
    : state(std::make_unique<State>(limits, std::move(handler))) {}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Listen(const client::Address& address) { return state->Listen(address); }

void HttpServer::Start() { state->Start(); }

void HttpServer::Stop() { state->Stop(); }

HttpClosures HttpServer::Closures() const { return state->Closures(); }

int64_t HttpServer::OpenConnections() const { return state->OpenConnections(); }

}  // namespace ovra::host
