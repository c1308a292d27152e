#include "moduleserverlib/transport/replybuffer.h"

namespace ovra::moduleserverlib {

ReplyBuffer::ReplyBuffer(std::shared_ptr<apache::thrift::transport::TTransport> connection,
                         std::shared_ptr<PendingBytes::Account> account)
    : connection(std::move(connection)), account(std::move(account)) {}

void ReplyBuffer::write(const uint8_t* buf, uint32_t len) {
  account->Add(len);
  reply.append(reinterpret_cast<const char*>(buf), len);
}

// Released also when the write fails: the connection ends then.
void ReplyBuffer::Send() {
  struct Forget {
    ReplyBuffer& buffer;
    ~Forget() {
      std::string().swap(buffer.reply);
      buffer.account->Release();
    }
  } forget{*this};
  connection->write(reinterpret_cast<const uint8_t*>(reply.data()),
                    static_cast<uint32_t>(reply.size()));
  connection->flush();
}

}  // namespace ovra::moduleserverlib
