#include "moduleserverlib/transport/messagebuffer.h"

namespace ovra::moduleserverlib {

MessageBufferedTransport::MessageBufferedTransport(
    std::shared_ptr<apache::thrift::transport::TTransport> transport, uint32_t bufferBytes,
    std::shared_ptr<apache::thrift::TConfiguration> configuration)
    : TBufferedTransport(std::move(transport), bufferBytes, bufferBytes,
                         std::move(configuration)) {}

// The base class counts only what is borrowed and consumed; its read and
// readAll (which refill through its own, uncounted read) are counted here.
uint32_t MessageBufferedTransport::read_virt(uint8_t* buf, uint32_t len) {
  const uint32_t got = TBufferedTransport::read(buf, len);
  Count(got);
  return got;
}

uint32_t MessageBufferedTransport::readAll_virt(uint8_t* buf, uint32_t len) {
  checkReadBytesAvailable(len);
  const uint32_t got = TBufferedTransport::readAll(buf, len);
  Count(got);
  return got;
}

// The base class counts the consumed bytes against the message size itself.
void MessageBufferedTransport::consume_virt(uint32_t len) {
  TBufferedTransport::consume(len);
  if (account) account->Add(len);
}

uint32_t MessageBufferedTransport::readEnd() {
  resetConsumedMessageSize();
  if (account) account->Release();
  ++messagesRead;
  return 0;
}

void MessageBufferedTransport::ChargeTo(std::shared_ptr<PendingBytes::Account> charged) {
  account = std::move(charged);
}

void MessageBufferedTransport::Count(uint32_t bytes) {
  countConsumedMessageBytes(bytes);
  if (account) account->Add(bytes);
}

}  // namespace ovra::moduleserverlib
