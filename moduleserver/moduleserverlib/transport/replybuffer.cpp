#include "moduleserverlib/transport/replybuffer.h"

namespace ovra::moduleserverlib {

ReplyBuffer::ReplyBuffer(std::shared_ptr<apache::thrift::transport::TTransport> connection,
                         std::shared_ptr<PendingBytes::Account> account)
    : connection(std::move(connection)), account(std::move(account)) {}

void ReplyBuffer::write(const uint8_t* buf, uint32_t len) {
  account->Add(len);
  reply.append(reinterpret_cast<const char*>(buf), len);
}

// Kept when the write fails: the connection ends then, and its account with
// it.
void ReplyBuffer::Send() {
  connection->write(reinterpret_cast<const uint8_t*>(reply.data()),
                    static_cast<uint32_t>(reply.size()));
  connection->flush();
  std::string().swap(reply);
  account->Release();
}

}  // namespace ovra::moduleserverlib
