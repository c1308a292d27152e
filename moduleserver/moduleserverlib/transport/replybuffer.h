// ReplyBuffer: the output transport of a served connection. The processor
// writes its reply into memory, charged to the connection's pending-bytes
// account, and flush() keeps it; Send() then writes it to the connection
// whole and releases the charge. So the processor's reply objects are gone
// while a slow reader takes the bytes, and what waits for it is counted in
// the same budget as requests still arriving. Used by the one thread that
// owns the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/transport/TVirtualTransport.h>

#include "moduleserverlib/transport/pendingbytes.h"

namespace ovra::moduleserverlib {

class ReplyBuffer
    : public apache::thrift::transport::TVirtualTransport<ReplyBuffer> {
 public:
  ReplyBuffer(std::shared_ptr<apache::thrift::transport::TTransport> connection,
              std::shared_ptr<PendingBytes::Account> account);

  bool isOpen() const override { return connection->isOpen(); }
  void open() override { connection->open(); }
  void close() override { connection->close(); }
  void write(const uint8_t* buf, uint32_t len);
  // The reply stays until Send().
  void flush() override {}

  // Bytes of the reply waiting to be sent.
  size_t Pending() const { return reply.size(); }
  // Writes the reply to the connection and forgets it; throws as the
  // connection's write does, keeping the reply.
  void Send();

 private:
  const std::shared_ptr<apache::thrift::transport::TTransport> connection;
  const std::shared_ptr<PendingBytes::Account> account;
  std::string reply;
};

}  // namespace ovra::moduleserverlib
