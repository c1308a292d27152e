/*
 * Sends and receives raw bytes on one blocking loopback socket, so a test controls exactly what
 * the server sees. A failed connect does not throw; it shows in `connected`. Reading ends at the
 * server's close or at an error such as the receive time-out, and the returned flag tells which.
 */
#include "support/rawconnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovra::testing {

RawConnection::RawConnection(int port) : fd(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  timeval timeout{10, 0};
  // The limit applies to each recv, so ReadToEnd can last longer than 10 s while data keeps
  // arriving.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection() { close(fd); }

int RawConnection::LocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

bool RawConnection::Send(const std::string& bytes) {
  // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of raising
  // SIGPIPE, which would end the test process.
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void RawConnection::ShutDown() { shutdown(fd, SHUT_RDWR); }

std::pair<std::string, bool> RawConnection::FinishAndRead() {
  shutdown(fd, SHUT_WR);
  return ReadToEnd();
}

std::pair<std::string, bool> RawConnection::ReadToEnd() {
  std::string received;
  char buffer[4096];
  while (true) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return {received, true};
    if (got < 0) return {received, false};
    received.append(buffer, static_cast<size_t>(got));
  }
}

std::unique_ptr<RawConnection> StalledConnection(int port) {
  auto connection = std::make_unique<RawConnection>(port);
  // Two bytes of a four-byte message header.
  connection->Send(std::string("\x80\x01", 2));
  return connection;
}

}  // namespace ovra::testing
