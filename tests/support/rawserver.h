// RawServer: a plain TCP listener on 127.0.0.1 at a free port, for tests whose
// peer must misbehave below Thrift (never answer, answer garbage). Each
// accepted connection runs `session` (given the connected descriptor) on a
// thread of its own; the descriptor is closed when the session returns. The
// destructor stops accepting, shuts every open connection down (so a session
// blocked in read() returns) and joins all threads. Accepted() is thread safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovra::testing {

class RawServer {
 public:
  using Session = std::function<void(int fd)>;

  explicit RawServer(Session session);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port; }
  int Accepted();

  // Session helpers.
  // Reads until the peer closes or the server stops; never writes.
  static void Silent(int fd);
  // Waits (at most 10 s) for the first bytes of a request and reads them.
  static bool ReadSome(int fd);
  static void WriteAll(int fd, const std::string& bytes);

 private:
  void AcceptLoop();

  const Session session;
  int listener = -1;
  int port = 0;
  std::thread acceptor;

  std::mutex lock;  // guards everything below
  bool stopping = false;
  int accepted = 0;
  std::vector<int> open;
  std::vector<std::thread> sessions;
};

}  // namespace ovra::testing
