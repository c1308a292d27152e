/*
 * Accepts connections on one thread and runs the given session function on a further thread for
 * each. `lock` guards the open descriptors, the count and the stop flag, which the acceptor, the
 * sessions and the destructor share. A session's descriptor is closed here after the function
 * returns, so the function must not close it itself.
 */
#include "support/rawserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace ovra::testing {

namespace {

// A listening socket on 127.0.0.1 at a port the system chooses, which it
// writes to `port`; -1 when none could be made.
int Listen(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

RawServer::RawServer(Session session) : session(std::move(session)) {
  listener = Listen(port);
  if (listener < 0) throw std::runtime_error("RawServer: could not listen on a free port");
  acceptor = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
    // Wakes sessions blocked on their sockets. Sessions remove and close descriptors under the
    // same lock, so none listed here can be closed or reused meanwhile.
    for (int fd : open) shutdown(fd, SHUT_RDWR);
  }
  shutdown(listener, SHUT_RDWR);  // wakes accept()
  // Joined before the sessions, because the acceptor adds to `sessions` until it ends.
  acceptor.join();
  close(listener);
  for (std::thread& thread : sessions) thread.join();
}

int RawServer::Accepted() {
  std::lock_guard<std::mutex> guard(lock);
  return accepted;
}

void RawServer::AcceptLoop() {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    std::lock_guard<std::mutex> guard(lock);
    // Tested under the lock that covers registration: a connection arriving during shutdown is
    // either already in `open` for the destructor to shut down, or closed here.
    if (stopping) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) continue;
    ++accepted;
    open.push_back(fd);
    sessions.emplace_back([this, fd] {
      session(fd);
      std::lock_guard<std::mutex> guard(lock);
      open.erase(std::find(open.begin(), open.end(), fd));
      close(fd);
    });
  }
}

void RawServer::Silent(int fd) {
  char buffer[512];
  // Discards input until the peer closes, an error occurs or the destructor shuts the socket down.
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

bool RawServer::ReadSome(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  // Gives up after 10 s without data; a peer that closed makes poll return, and the read of 0
  // bytes then yields false.
  if (poll(&waiting, 1, 10000) <= 0) return false;
  char buffer[4096];
  return read(fd, buffer, sizeof buffer) > 0;
}

void RawServer::WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so the loop continues from `done`.
    const ssize_t written = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

}  // namespace ovra::testing
