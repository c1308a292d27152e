// HttpLimits: what one peer may hold of the host's HTTP server, and
// HttpClosures: the connections the server closed because of them. Plain
// values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ovra::host {

struct HttpLimits {
  // Open connections; at the cap a new one closes the one idle longest.
  size_t maxConnections = 128;
  // From connecting, or from the end of a reply, to a request's first byte.
  std::chrono::milliseconds idle{5000};
  // From a request's first byte to the end of its header (bodies are refused).
  std::chrono::milliseconds request{10000};
  // From a reply's first byte to its last.
  std::chrono::milliseconds reply{30000};
  int requestsPerConnection = 100;
  size_t headerBytes = 16 * 1024;
  int workers = 4;
  // Long polls waiting at once, each on a thread of its own (not a worker).
  size_t maxWatches = 64;
};

struct HttpClosures {
  uint64_t idle = 0;             // no request within the idle limit
  uint64_t requestDeadline = 0;  // a request not read whole in time
  uint64_t replyDeadline = 0;    // a reply not taken whole in time
  // At the cap: the connection idle longest, or a new one when none is idle.
  uint64_t connectionCap = 0;
  uint64_t refused = 0;          // a request refused (malformed, a body, a method) and closed
};

}  // namespace ovra::host
