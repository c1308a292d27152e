// MessageBufferedTransport: the buffered transport of every wire stack, with
// the configured message size limit applied to each received message on its
// own. libthrift's buffered transport counts what it hands out against one
// budget for the whole life of the connection, so a long-lived connection
// would be dropped after a fixed number of calls; this one counts every byte
// the protocol reads and starts a new budget at readEnd(), which the
// generated processors and clients call after each message. Used by the one
// thread that owns the connection; MessagesRead() may be asked from any.
// Given a pending-bytes account, it charges each received byte of a message
// to it until the message ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TBufferTransports.h>

#include "moduleserverlib/transport/pendingbytes.h"

namespace ovra::moduleserverlib {

class MessageBufferedTransport : public apache::thrift::transport::TBufferedTransport {
 public:
  MessageBufferedTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                           uint32_t bufferBytes,
                           std::shared_ptr<apache::thrift::TConfiguration> configuration);

  uint32_t read_virt(uint8_t* buf, uint32_t len) override;
  uint32_t readAll_virt(uint8_t* buf, uint32_t len) override;
  void consume_virt(uint32_t len) override;
  // Ends the message: the next one has the whole limit again.
  uint32_t readEnd() override;

  // How many messages were read whole so far.
  uint64_t MessagesRead() const { return messagesRead.load(); }

  // Charges what the messages from now on hold to `account`; set before
  // the first read.
  void ChargeTo(std::shared_ptr<PendingBytes::Account> account);

 private:
  void Count(uint32_t bytes);

  std::shared_ptr<PendingBytes::Account> account;
  std::atomic<uint64_t> messagesRead{0};
};

}  // namespace ovra::moduleserverlib
