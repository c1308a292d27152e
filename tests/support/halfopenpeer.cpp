#include "support/halfopenpeer.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/eventually.h"
#include "support/tcpstates.h"

namespace ovra::testing {

namespace {

int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::runtime_error Failure(int error, const std::string& what) {
  return std::runtime_error(what + " (" + std::strerror(error) + ")");
}

}  // namespace

HalfOpenPeer::HalfOpenPeer(int port, const std::string& request, Vanishes when)
    : serverPort(port), fd(socket(AF_INET, SOCK_STREAM, 0)) {
  try {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      throw Failure(error, "cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    localPort = PortOf(fd);
    // Before the request, so that the reply is dropped; the request itself
    // goes out, and so do its retransmissions, which the server ignores.
    if (when == Vanishes::kBeforeTheReply) DropEverythingReceived();
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      throw Failure(errno, "cannot send the request");
    }
    if (when == Vanishes::kAfterTheReply) {
      ReadTheReply();
      DropEverythingReceived();
      return;
    }
    const bool replying = Eventually([&] {
      const auto server = TcpState(serverPort, localPort);
      return server && server->unreadBytes == 0 && server->unsentBytes > 0;
    });
    if (!replying) throw std::runtime_error("the server did not take up the request");
  } catch (...) {
    if (fd >= 0) close(fd);
    throw;
  }
}

// A reset: the server's socket, should it still wait for this one, ends too.
HalfOpenPeer::~HalfOpenPeer() {
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

bool HalfOpenPeer::ServerHolds() const { return TcpState(serverPort, localPort).has_value(); }

bool HalfOpenPeer::Established() const { return TcpState(localPort, serverPort).has_value(); }

// A filter that keeps nothing: each segment is discarded before TCP sees it,
// so none is acknowledged and none meets a reset.
void HalfOpenPeer::DropEverythingReceived() {
  sock_filter dropAll = BPF_STMT(BPF_RET | BPF_K, 0);
  const sock_fprog program{1, &dropAll};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    throw Failure(errno, "cannot drop what reaches the socket: SO_ATTACH_FILTER failed");
  }
}

// Until the reply was read and both ends have every byte acknowledged, so
// that nothing is left for either side to send.
void HalfOpenPeer::ReadTheReply() {
  size_t received = 0;
  bool closed = false;
  const bool settled = Eventually([&] {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      received += static_cast<size_t>(got);
    }
    closed = closed || got == 0;
    const auto mine = TcpState(localPort, serverPort);
    const auto server = TcpState(serverPort, localPort);
    return closed || (received > 0 && mine && server && mine->unsentBytes == 0 &&
                      mine->unreadBytes == 0 && server->unsentBytes == 0);
  });
  if (closed) throw std::runtime_error("the server closed the connection instead of replying");
  if (!settled) throw std::runtime_error("no reply settled within the time limit");
}

}  // namespace ovra::testing
