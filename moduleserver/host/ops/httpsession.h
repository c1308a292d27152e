// HttpSession: one connection of the host's HTTP server, driven by the
// server's I/O thread. It waits for a request within the idle limit, reads
// its header within the request deadline (from its first byte), refuses a
// body, a method other than GET and HEAD and a malformed request (replying
// with the status, then closing), hands the request to a worker, and writes
// the reply (whole or in chunks) within the reply deadline; keep-alive ends
// after HttpLimits::requestsPerConnection requests. Owned by the pending
// operations that hold it (shared); every member function but the
// constructor runs on the I/O thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "host/ops/httplimits.h"
#include "host/ops/httpmessage.h"

namespace ovra::host {

class HttpSession;

// What a session needs of its server; called on the I/O thread.
class HttpSessionHost {
 public:
  enum class Closed { kByPeer, kIdle, kRequestDeadline, kReplyDeadline, kRefused };

  virtual const HttpLimits& Limits() const = 0;
  // Runs `request` through the routes on a worker, then `done` with the
  // reply on the I/O thread.
  virtual void Answer(HttpRequest request, std::function<void(HttpReply)> done) = 0;
  // Runs `work` on a worker, then `done` on the I/O thread.
  virtual void Work(std::function<void()> work, std::function<void()> done) = 0;
  // The session waits for a request from now on (it may be closed for a
  // newer connection), or no longer does.
  virtual void Waiting(HttpSession& session) = 0;
  virtual void Busy(HttpSession& session) = 0;
  virtual void Ended(HttpSession& session, Closed why) = 0;

 protected:
  ~HttpSessionHost() = default;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, HttpSessionHost& host);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  void Start();
  // Closes the connection at once; its pending operation ends the session.
  void Close();

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

  void AwaitRequest();
  void ReadHeader();
  void HeaderRead(boost::beast::error_code error);
  void Refuse(unsigned status, const std::string& reason);
  void Reply(HttpReply reply);
  void WriteChunks(std::shared_ptr<HttpReply> reply);
  void WriteLastChunk();
  void Written(boost::beast::error_code error);
  // Closes after the last reply: this end's sending side first, then the
  // rest once the peer has closed its own (or a second has passed).
  void Linger();
  void Discard();
  void End(HttpSessionHost::Closed why);

  HttpSessionHost& host;
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  std::optional<Parser> parser;
  int requests = 0;
  bool head = false;       // the request being answered is a HEAD
  bool keepAlive = false;  // the connection stays open after this reply
  HttpSessionHost::Closed afterReply = HttpSessionHost::Closed::kByPeer;
  HttpSessionHost::Closed closed = HttpSessionHost::Closed::kByPeer;  // told when destroyed
  size_t lingered = 0;
};

}  // namespace ovra::host
