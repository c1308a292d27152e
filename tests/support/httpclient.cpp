/*
 * Polls a host's captured standard output for the port it announces, then makes single GET
 * requests to it. Each request runs a chain of connect, write and read on an io_context of its
 * own, and a failure at any step ends the chain with status still 0.
 */
#include "support/httpclient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/eventually.h"

namespace ovra::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::optional<int> HttpPort(HostProcess& host) {
  const std::string marker = "HTTP listening on 127.0.0.1:";
  std::string out;
  if (!Eventually([&] {
        out = host.GetProcess().Stdout();
        const size_t at = out.find(marker);
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
      })) {
    return std::nullopt;
  }
  const size_t start = out.find(marker) + marker.size();
  return std::stoi(out.substr(start, out.find('\n', start) - start));
}

HttpReply HttpGet(int port, const std::string& target, std::chrono::milliseconds limit) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 1 GiB in place of Beast's much smaller default; a larger body fails the read.
  parser.body_limit(1u << 30);
  HttpReply reply;
  const auto read = [&](beast::error_code error, size_t) {
    if (error) return;
    const auto& response = parser.get();
    reply.status = static_cast<int>(response.result_int());
    reply.body = response.body();
    reply.contentType = std::string(response[http::field::content_type]);
    reply.chunked = response.chunked();
    for (const auto& field : response) {
      // A repeated header keeps its last value.
      reply.headers[std::string(field.name_string())] = std::string(field.value());
    }
  };
  // Set once, so the three steps share one deadline.
  stream.expires_after(limit);
  stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                               static_cast<unsigned short>(port)),
                       [&](beast::error_code error) {
                         if (error) return;
                         http::async_write(stream, request, [&](beast::error_code sent, size_t) {
                           if (!sent) http::async_read(stream, buffer, parser, read);
                         });
                       });
  // Blocks until no handler is left, which keeps the locals captured by reference alive
  // throughout.
  io.run();
  return reply;
}

}  // namespace ovra::testing
