// Test access to a host's HTTP endpoint: the port it announced on standard
// output and plain GET requests on 127.0.0.1. Used by one thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "support/hostprocess.h"

namespace ovra::testing {

struct HttpReply {
  int status = 0;  // 0: no whole answer within the limit
  std::string body;
  std::string contentType;
  bool chunked = false;
  std::map<std::string, std::string> headers;  // by the name as written
};

// The port of the "HTTP listening on 127.0.0.1:PORT" line; nothing when the
// line does not come within 20 s.
std::optional<int> HttpPort(HostProcess& host);

// GET `target` (path and query, sent as given); the connection, request and
// whole reply within `limit`.
HttpReply HttpGet(int port, const std::string& target,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace ovra::testing
