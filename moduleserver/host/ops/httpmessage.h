// HttpRequest and HttpReply: what a route of the host's HTTP server sees of
// a request and what it answers, independent of the server's library. A
// reply carries its whole body, or streams it in chunks from `next`, which
// the server calls (on a worker thread, one call at a time) until it says
// the body is done, or is made by `wait`, a long poll. Plain values.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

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
  // When set (and nothing else), the reply is what `wait` returns: it waits
  // for something to answer (a long poll) on a thread of its own rather
  // than a worker, at most HttpLimits::maxWatches at once (a further one is
  // answered 503 "too many watches" at once). It must end soon once what
  // made it stops.
  std::function<HttpReply()> wait;
  // Further header fields of the reply.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers requests; called on the server's worker threads, so thread safe.
using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

}  // namespace ovra::host
