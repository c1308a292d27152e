// RawConnection: a plain TCP connection to 127.0.0.1 for sending hand-made
// bytes to a server, with a 10 s receive time-out. Used by one thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace ovra::testing {

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected; }

  // This end's port (0 when unknown), to find the connection in TcpState.
  int LocalPort() const;

  // True when all of `bytes` went out.
  bool Send(const std::string& bytes);

  // Ends both directions without closing: a send or read blocked on another
  // thread returns.
  void ShutDown();

  // Ends the sending side, then reads as ReadToEnd.
  std::pair<std::string, bool> FinishAndRead();

  // Reads until the server closes or the time-out passes: what arrived, and
  // whether the server closed.
  std::pair<std::string, bool> ReadToEnd();

 private:
  int fd;
  bool connected = false;
};

// A connection that the server accepts (the listening socket defers accepting
// until data arrives) and that then stays silent in the middle of a message.
std::unique_ptr<RawConnection> StalledConnection(int port);

}  // namespace ovra::testing
