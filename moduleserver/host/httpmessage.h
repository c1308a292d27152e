// HttpRequest and HttpReply: what a route of the host's HTTP server sees of
// a request and what it answers, independent of the server's library. A
// reply carries its whole body, or streams it in chunks from `next`, which
// the server calls (on a worker thread, one call at a time) until it says
// the body is done. Plain values.
#pragma once

#include <functional>
#include <string>

namespace ovra::host {

struct HttpRequest {
  std::string path;   // the target up to '?'
  std::string query;  // the target after '?', still encoded
};

struct HttpReply {
  enum class Chunk { kMore, kDone, kFailed };

  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  // When set, the body is streamed: each call appends the next chunk to its
  // argument; kFailed cuts the reply short (the connection is closed).
  std::function<Chunk(std::string&)> next;
};

// Answers requests; called on the server's worker threads, so thread safe.
using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

}  // namespace ovra::host
