/*
 * Waits for a socket event under an optional deadline, unless an interrupting descriptor becomes
 * readable first. WaitForSocket returns false when time runs out, so each caller words its own
 * time-out.
 */
#include "moduleserverlib/transport/tlswait.h"

#include <poll.h>

#include <cerrno>

#include <thrift/transport/TTransportException.h>

namespace ovra::moduleserverlib {

using apache::thrift::transport::TTransportException;

bool WaitForSocket(THRIFT_SOCKET socket, short events,
                   const std::shared_ptr<THRIFT_SOCKET>& interrupt,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  pollfd waits[2] = {{socket, events, 0}, {interrupt ? *interrupt : -1, POLLIN, 0}};
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      // Rounded up: 0.4 ms left polls for 1 ms, where rounding down would give 0 and end the wait
      // early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeoutMs = static_cast<int>(left.count());
    }
    const int ready = poll(waits, interrupt ? 2 : 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw TTransportException(TTransportException::UNKNOWN, "poll failed", errno);
    if (ready == 0) continue;  // the deadline is checked above
    if (waits[1].revents & POLLIN) {
      throw TTransportException(TTransportException::INTERRUPTED, "Interrupted");
    }
    // Also reached when poll reports only an error or hang-up; the caller's next socket call meets
    // it.
    return true;
  }
}

void AwaitTlsRecord(SSL* ssl, THRIFT_SOCKET socket, const std::shared_ptr<THRIFT_SOCKET>& interrupt,
                    int timeoutMs) {
  // With read-ahead, OpenSSL may hold undecoded bytes of a further record; SSL_has_pending counts
  // those too, SSL_pending would not.
  if (SSL_has_pending(ssl)) return;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeoutMs > 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  if (!WaitForSocket(socket, POLLIN, interrupt, deadline)) {
    throw TTransportException(TTransportException::TIMED_OUT, "THRIFT_POLL (timed out)");
  }
}

}  // namespace ovra::moduleserverlib
