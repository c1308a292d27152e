#include "moduleserverlib/transport/replybuffer.h"

namespace ovra::moduleserverlib {

ReplyBuffer::ReplyBuffer(std::shared_ptr<apache::thrift::transport::TTransport> connection,
                         std::shared_ptr<PendingBytes::Account> account,
                         std::function<void()> beforeSend)
    : connection(std::move(connection)),
      account(std::move(account)),
      beforeSend(std::move(beforeSend)) {}

void ReplyBuffer::write(const uint8_t* buf, uint32_t len) {
  account->Add(len);
  buffered.append(reinterpret_cast<const char*>(buf), len);
  if (buffered.size() >= kReplyChunkBytes) SendBuffered();
}

void ReplyBuffer::flush() {
  SendBuffered();
  connection->flush();
  started = false;
  account->Release();
}

void ReplyBuffer::SendBuffered() {
  if (!started) {
    if (beforeSend) beforeSend();
    started = true;
  }
  connection->write(reinterpret_cast<const uint8_t*>(buffered.data()),
                    static_cast<uint32_t>(buffered.size()));
  buffered.clear();
}

}  // namespace ovra::moduleserverlib
