#include "fuzzsupport/servedprotocol.h"

#include "host/server/servedstack.h"

namespace ovra::fuzzing {

using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;

std::shared_ptr<TProtocol> MakeServedProtocol(std::shared_ptr<TTransport> transport) {
  static const auto wire = host::ToServerWire(host::ServerLimits{});
  static const auto transports = moduleserverlib::MakeServedTransportFactory(wire);
  static const auto protocols = moduleserverlib::MakeServedProtocolFactory(wire);
  return protocols->getProtocol(transports->getTransport(std::move(transport)));
}

std::shared_ptr<TMemoryBuffer> MakeInput(const uint8_t* data, size_t size) {
  // An owned buffer even for no bytes: an empty copied buffer has no storage,
  // and the Thrift library's read path then passes a null pointer to memcpy.
  auto input = std::make_shared<TMemoryBuffer>(static_cast<uint32_t>(size > 0 ? size : 1));
  if (size > 0) input->write(data, static_cast<uint32_t>(size));
  return input;
}

}  // namespace ovra::fuzzing
