/*
 * Gathers small writes into a string and passes them on in larger pieces. Both write and flush
 * send through SendBuffered, which marks the reply as started; flush clears that mark, so the next
 * send begins a new reply.
 */
#include "moduleserverlib/transport/replybuffer.h"

namespace ovra::moduleserverlib {

namespace {
// What a connection keeps between replies: most replies fit.
constexpr size_t kKeptBytes = 512;
}  // namespace

ReplyBuffer::ReplyBuffer(std::shared_ptr<apache::thrift::transport::TTransport> connection,
                         std::shared_ptr<PendingBytes::Account> account,
                         std::function<void()> beforeSend)
    : connection(std::move(connection)),
      account(std::move(account)),
      beforeSend(std::move(beforeSend)) {
  buffered.reserve(kKeptBytes);
}

void ReplyBuffer::write(const uint8_t* buf, uint32_t len) {
  // Charged before the bytes are stored: once the account is revoked this throws and nothing more
  // is buffered.
  account->Add(len);
  buffered.append(reinterpret_cast<const char*>(buf), len);
  if (buffered.size() >= kReplyChunkBytes) SendBuffered();
}

void ReplyBuffer::flush() {
  SendBuffered();
  connection->flush();
  started = false;
  account->Release();
  // clear() keeps the capacity, so a string grown past 8 KiB is swapped for a small one.
  if (buffered.capacity() > kReplyChunkBytes / 2) {
    std::string kept;
    kept.reserve(kKeptBytes);
    buffered.swap(kept);
  }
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
