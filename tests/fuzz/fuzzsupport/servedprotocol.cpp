#include "fuzzsupport/servedprotocol.h"

#include "host/servedstack.h"

namespace ovra::fuzzing {

using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;

std::shared_ptr<TProtocol> MakeServedProtocol(std::shared_ptr<TTransport> transport) {
  static const host::ServerLimits limits;
  static const auto transports = host::MakeTransportFactory(limits);
  static const auto protocols = host::MakeProtocolFactory(limits);
  return protocols->getProtocol(transports->getTransport(std::move(transport)));
}

std::shared_ptr<TMemoryBuffer> MakeInput(const uint8_t* data, size_t size) {
  return std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data), static_cast<uint32_t>(size),
                                         TMemoryBuffer::COPY);
}

}  // namespace ovra::fuzzing
