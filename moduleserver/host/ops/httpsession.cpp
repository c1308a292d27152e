/*
 * Drives one connection as a chain of callbacks: await a request, read its header, have the host
 * answer it, write the reply, then start over or linger and close. The callbacks hold the session
 * through shared_from_this, so it lives while an operation or a worker's job is pending. Ending it
 * means closing the stream and starting nothing further; the destructor then tells the host the
 * reason stored in `closed`, which therefore has to be set before the last reference goes.
 */
#include "host/ops/httpsession.h"

#include <array>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace ovra::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Closed = HttpSessionHost::Closed;

namespace {

// Room for the read that catches a request's first bytes; a longer header is read on by
// ReadHeader.
constexpr size_t kFirstRead = 1024;
// After the last reply: how long, and how many bytes, the session reads and
// discards what the peer still sends, so that closing does not reset the
// connection before the peer has the reply.
constexpr std::chrono::seconds kLingerTime(1);
constexpr size_t kLingerBytes = 64 * 1024;

// A header from the route replaces the content type set before it when the names match. The
// version is set before keep_alive(), whose Connection field depends on it.
template <class Body>
void Describe(http::response<Body>& response, const HttpReply& reply, bool keepAlive) {
  response.version(11);
  response.result(static_cast<unsigned>(reply.status));
  response.set(http::field::content_type, reply.contentType);
  if (reply.status == 405) response.set(http::field::allow, "GET, HEAD");
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.keep_alive(keepAlive);
}

// A failure of the request's text, as opposed to one of the connection.
bool Malformed(beast::error_code error) {
  // The parser's errors share one category, so one of them serves to name it. The two excluded
  // ones mean that the peer closed the connection, before or within a request, which leaves nobody
  // to reply to.
  return error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

Closed Why(beast::error_code error, Closed onTimeout) {
  return error == beast::error::timeout ? onTimeout : Closed::kByPeer;
}

}  // namespace

HttpSession::HttpSession(asio::ip::tcp::socket socket, HttpSessionHost& host)
    : host(host), stream(std::move(socket)) {}

// A session let go without End or Linger, as when the host drops `done` while stopping, reports
// the initial kByPeer.
HttpSession::~HttpSession() { host.Ended(*this, closed); }

// Not part of the constructor: shared_from_this needs a shared pointer that already owns the
// session, and the host must have its entry before Waiting looks it up.
void HttpSession::Start() {
  host.Waiting(*this);
  AwaitRequest();
}

void HttpSession::Close() { stream.close(); }

void HttpSession::AwaitRequest() {
  // A parser serves one message only, while `buffer` is kept, as it may hold the start of the next
  // request.
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(host.Limits().headerBytes));
  if (buffer.size() > 0) {  // the next request came with the previous one
    stream.expires_after(host.Limits().request);
    return ReadHeader();
  }
  // Two deadlines follow each other: by default a first byte at 4.9 s is in time, and the header
  // then has until 14.9 s.
  stream.expires_after(host.Limits().idle);
  stream.async_read_some(buffer.prepare(kFirstRead),
                         [self = shared_from_this()](beast::error_code error, size_t bytes) {
                           if (error) return self->End(Why(error, Closed::kIdle));
                           self->buffer.commit(bytes);
                           self->stream.expires_after(self->host.Limits().request);
                           self->ReadHeader();
                         });
}

void HttpSession::ReadHeader() {
  http::async_read_header(stream, buffer, *parser,
                          [self = shared_from_this()](beast::error_code error, size_t) {
                            self->HeaderRead(error);
                          });
}

void HttpSession::HeaderRead(beast::error_code error) {
  host.Busy(*this);
  // Tested before Malformed, which would take this error too and answer 400.
  if (error == http::error::header_limit) return Refuse(431, "request header too large");
  if (Malformed(error)) return Refuse(400, "malformed request");
  if (error) return End(Why(error, Closed::kRequestDeadline));
  const auto& request = parser->get();
  head = request.method() == http::verb::head;
  if (request.method() != http::verb::get && !head) {
    return Refuse(405, "only GET and HEAD are served");
  }
  // The parser is done after the header only if no body follows. The method was tested first, so a
  // POST with a body gets 405.
  if (!parser->is_done()) return Refuse(413, "request bodies are not accepted");
  ++requests;
  // With a limit of 100, the 100th request makes this 100 < 100, so its reply announces the close.
  keepAlive = request.keep_alive() && requests < host.Limits().requestsPerConnection;
  const std::string_view target(request.target().data(), request.target().size());
  const size_t mark = target.find('?');
  HttpRequest routed;
  // "/a?b=1" gives path "/a" and query "b=1"; without a '?' the whole target is the path.
  routed.path = target.substr(0, mark);
  if (mark != std::string_view::npos) routed.query = target.substr(mark + 1);
  // No deadline runs while the route works, so a long poll may take longer than the request limit;
  // Reply sets the next one.
  stream.expires_never();
  host.Answer(std::move(routed), [self = shared_from_this()](HttpReply reply) {
    self->Reply(std::move(reply));
  });
}

void HttpSession::Refuse(unsigned status, const std::string& reason) {
  // May still be set from an earlier request on this connection.
  head = false;
  keepAlive = false;
  // Kept apart from `closed`: the refusal is counted only once its reply was written, a failed
  // write reporting its own reason.
  afterReply = Closed::kRefused;
  HttpReply reply;
  reply.status = static_cast<int>(status);
  reply.body = reason + "\n";
  Reply(std::move(reply));
}

void HttpSession::Reply(HttpReply reply) {
  // Set once for the whole reply: chunks do not renew it, and the time spent producing them
  // counts.
  stream.expires_after(host.Limits().reply);
  const auto written = [self = shared_from_this()](beast::error_code error, size_t) {
    self->Written(error);
  };
  if (reply.next) {
    // The response and its serializer are shared with the callback because the write refers to
    // both until it completes.
    auto response = std::make_shared<http::response<http::empty_body>>();
    Describe(*response, reply, keepAlive);
    response->chunked(true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
    auto streamed = std::make_shared<HttpReply>(std::move(reply));
    http::async_write_header(
        stream, *serializer,
        [self = shared_from_this(), response, serializer, streamed](beast::error_code error, size_t) {
          if (error) return self->End(Why(error, Closed::kReplyDeadline));
          // A HEAD gets the header alone, and `next` is not called.
          if (self->head) return self->Written({});
          self->WriteChunks(streamed);
        });
  } else if (head) {
    auto response = std::make_shared<http::response<http::empty_body>>();
    Describe(*response, reply, keepAlive);
    // The length a GET would have had, though no body is sent.
    response->content_length(reply.body.size());
    http::async_write(stream, *response,
                      [written, response](beast::error_code error, size_t n) { written(error, n); });
  } else {
    auto response = std::make_shared<http::response<http::string_body>>();
    Describe(*response, reply, keepAlive);
    response->body() = std::move(reply.body);
    response->prepare_payload();
    http::async_write(stream, *response,
                      [written, response](beast::error_code error, size_t n) { written(error, n); });
  }
}

void HttpSession::WriteChunks(std::shared_ptr<HttpReply> reply) {
  auto chunk = std::make_shared<std::string>();
  // Starts as failed, so that a `next` that throws, and so assigns nothing, cuts the reply short.
  auto outcome = std::make_shared<HttpReply::Chunk>(HttpReply::Chunk::kFailed);
  host.Work([reply, chunk, outcome] { *outcome = reply->next(*chunk); },
            [self = shared_from_this(), reply, chunk, outcome] {
              // Closing without the last chunk lets the peer see that the body is incomplete.
              if (*outcome == HttpReply::Chunk::kFailed) return self->End(Closed::kByPeer);
              // The outcome is looked at after the write, because the call that returns kDone may
              // have appended data too. `next` runs again only then, so at most one chunk is held.
              const auto next = [self, reply, outcome](beast::error_code error) {
                if (error) return self->End(Why(error, Closed::kReplyDeadline));
                if (*outcome == HttpReply::Chunk::kDone) return self->WriteLastChunk();
                self->WriteChunks(reply);
              };
              // A chunk of length zero would mark the end of the body, so an empty one is not
              // written.
              if (chunk->empty()) return next({});
              asio::async_write(self->stream, http::make_chunk(asio::buffer(*chunk)),
                                [chunk, next](beast::error_code error, size_t) { next(error); });
            });
}

void HttpSession::WriteLastChunk() {
  asio::async_write(stream, http::make_chunk_last(),
                    [self = shared_from_this()](beast::error_code error, size_t) {
                      self->Written(error);
                    });
}

void HttpSession::Written(beast::error_code error) {
  if (error) return End(Why(error, Closed::kReplyDeadline));
  if (!keepAlive) return Linger();
  host.Waiting(*this);
  AwaitRequest();
}

void HttpSession::Linger() {
  // Set here because Discard closes the stream without End; running out of linger time is thus not
  // counted as a missed deadline.
  closed = afterReply;
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  Discard();
}

// Stops at the peer's close, the deadline set in Linger or the byte limit: 16 full reads of 4096
// make exactly 65536, which is not above it, so the 17th closes.
void HttpSession::Discard() {
  auto discarded = std::make_shared<std::array<char, 4096>>();
  stream.async_read_some(asio::buffer(*discarded), [self = shared_from_this(), discarded](
                                                       beast::error_code error, size_t bytes) {
    self->lingered += bytes;
    if (error || self->lingered > kLingerBytes) return self->stream.close();
    self->Discard();
  });
}

void HttpSession::End(Closed why) {
  closed = why;
  stream.close();
}

}  // namespace ovra::host
