// Test access to a host's HTTP endpoint: the port it announced on standard
// output and plain GET requests on 127.0.0.1. Used by one thread.
#pragma once

#include <optional>
#include <string>

#include "support/hostprocess.h"

namespace ovra::testing {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string contentType;
  bool chunked = false;
};

// The port of the "HTTP listening on 127.0.0.1:PORT" line; nothing when the
// line does not come within 20 s.
std::optional<int> HttpPort(HostProcess& host);

HttpReply HttpGet(int port, const std::string& path);

}  // namespace ovra::testing
