// ReplyBuffer: the output transport of a served connection. It passes a
// reply on to the connection in chunks of kReplyChunkBytes and at flush()
// (an idle connection keeps no more than a small buffer),
// telling `beforeSend` once per reply before its first bytes go out (so the
// send deadline covers the whole reply), and charges every byte of the reply
// to the connection's pending-bytes account until flush() has sent it all:
// while a slow reader takes a reply, the objects its call built (about as
// large as the bytes written) wait with it. Used by the one thread that owns
// the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <thrift/transport/TVirtualTransport.h>

#include "moduleserverlib/transport/pendingbytes.h"

namespace ovra::moduleserverlib {

inline constexpr size_t kReplyChunkBytes = 16 * 1024;

class ReplyBuffer : public apache::thrift::transport::TVirtualTransport<ReplyBuffer> {
 public:
  ReplyBuffer(std::shared_ptr<apache::thrift::transport::TTransport> connection,
              std::shared_ptr<PendingBytes::Account> account, std::function<void()> beforeSend);

  bool isOpen() const override { return connection->isOpen(); }
  void open() override { connection->open(); }
  void close() override { connection->close(); }
  // Throws as the connection's write does, or once the account is revoked.
  void write(const uint8_t* buf, uint32_t len);
  // Sends the rest of the reply; the reply's charge is released.
  void flush() override;

 private:
  void SendBuffered();

  const std::shared_ptr<apache::thrift::transport::TTransport> connection;
  const std::shared_ptr<PendingBytes::Account> account;
  const std::function<void()> beforeSend;
  std::string buffered;
  bool started = false;  // the present reply's first bytes went out
};

}  // namespace ovra::moduleserverlib
