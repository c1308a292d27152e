// HttpServer: HTTP/1.1 for the host's operator endpoints, on Boost.Beast.
// One I/O thread runs every connection's reads, writes and deadlines (see
// HttpSession); the routes run on a few worker threads, so a slow route (a
// broker elsewhere that does not answer) holds no other connection, and a
// reply that waits on purpose (HttpReply::wait) runs on a thread of its own,
// so long polls hold no worker (WaitThreads). Open
// connections are capped: a new one closes the one that has waited longest
// for a request (or is itself closed when every other one is being
// answered). Listen, Start and Stop are called from one thread; Closures and
// OpenConnections from any.
#pragma once

#include <cstdint>
#include <memory>

#include "client/address.h"
#include "host/ops/httplimits.h"
#include "host/ops/httpmessage.h"

namespace ovra::host {

class HttpServer {
 public:
  // A route that throws answers 500 with the exception's text.
  HttpServer(HttpLimits limits, HttpHandler handler);
  ~HttpServer();  // stops, as Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `address` (with SO_REUSEADDR, not SO_REUSEPORT: a second server on
  // the port fails) and listens; returns the bound port. Throws
  // std::runtime_error carrying the system's reason.
  int Listen(const client::Address& address);

  void Start();

  // Closes every connection once the routes and waits running now have
  // returned; replies not yet written are dropped.
  void Stop();

  HttpClosures Closures() const;
  int64_t OpenConnections() const;

 private:
  class State;
  std::unique_ptr<State> state;
};

}  // namespace ovra::host
