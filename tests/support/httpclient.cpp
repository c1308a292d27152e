/*
 * Finds a host's HTTP port by polling its captured standard output, and fetches pages with a new
 * httplib client for each request.
 */
#include "support/httpclient.h"

#include <httplib.h>

#include "support/eventually.h"

namespace ovra::testing {

std::optional<int> HttpPort(HostProcess& host) {
  const std::string marker = "HTTP listening on 127.0.0.1:";
  std::string out;
  if (!Eventually([&] {
        out = host.GetProcess().Stdout();
        const size_t at = out.find(marker);
        // Waits for the newline too, since a half-written line could turn port 8080 into 80.
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
      })) {
    return std::nullopt;
  }
  const size_t start = out.find(marker) + marker.size();
  return std::stoi(out.substr(start, out.find('\n', start) - start));
}

HttpReply HttpGet(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20, 0);
  HttpReply reply;
  const httplib::Result result = client.Get(path);
  // A failed request returns the default reply, so callers test for status 0 and need no exception
  // handling.
  if (!result) return reply;
  reply.status = result->status;
  reply.body = result->body;
  reply.contentType = result->get_header_value("Content-Type");
  reply.chunked = result->get_header_value("Transfer-Encoding") == "chunked";
  return reply;
}

}  // namespace ovra::testing
