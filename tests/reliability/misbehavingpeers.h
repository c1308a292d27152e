// Sessions for support/rawserver.h that play a peer which misbehaves while
// answering a Thrift call: never answers, answers half a reply and closes,
// answers after a delay. They read the call's message header to answer under
// the called method's name, as a served multiplexed processor does. Each runs
// on the raw server's session thread and returns once the server shuts the
// connection down.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "support/rawserver.h"

namespace ovra::reliability {

// Waits up to `ms` for input; false when the connection ended meanwhile or
// nothing came.
inline bool WaitReadable(int fd, int ms) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, ms) == 1 && (entry.revents & POLLIN);
}

inline bool ReadExactly(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    if (!WaitReadable(fd, 30000)) return false;
    const ssize_t got = ::recv(fd, bytes, size, 0);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Reads the strict message header of the next call and returns the method
// name without its service prefix; drains the call's body as far as it has
// arrived. Nothing when the connection ends first.
inline std::optional<std::string> ReadCall(int fd) {
  uint32_t version = 0;
  uint32_t length = 0;
  if (!ReadExactly(fd, &version, 4) || !ReadExactly(fd, &length, 4)) return std::nullopt;
  length = ntohl(length);
  if (length > 4096) return std::nullopt;
  std::string name(length, '\0');
  if (!ReadExactly(fd, name.data(), length)) return std::nullopt;
  char drain[4096];
  while (WaitReadable(fd, 50) && ::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// The reply of a method without result.
inline std::string VoidReply(const std::string& method) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  protocol.writeMessageBegin(method, apache::thrift::protocol::T_REPLY, 0);
  protocol.writeStructBegin("result");
  protocol.writeFieldStop();
  protocol.writeStructEnd();
  protocol.writeMessageEnd();
  return buffer->getBufferAsString();
}

// Answers the first call with the first half of its reply, then closes.
inline void HalfReply(int fd) {
  if (const auto method = ReadCall(fd)) {
    const std::string reply = VoidReply(*method);
    testing::RawServer::WriteAll(fd, reply.substr(0, reply.size() / 2));
  }
}

// Answers every call after `delayMs`, or not at all when the connection
// ends before.
inline testing::RawServer::Session SlowReply(int delayMs) {
  return [delayMs](int fd) {
    while (const auto method = ReadCall(fd)) {
      if (WaitReadable(fd, delayMs)) return;  // the caller gave up and closed
      testing::RawServer::WriteAll(fd, VoidReply(*method));
    }
  };
}

}  // namespace ovra::reliability
