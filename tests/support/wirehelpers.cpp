/*
 * Builds and takes apart Thrift binary messages in memory, so that tests can check the bytes
 * themselves. Each function makes its own MemoryWire, writes or reads through its protocol, and
 * returns plain values. One loop collects field headers for both bare structs and the bodies of
 * whole messages.
 */
#include "support/wirehelpers.h"

namespace ovra::testing {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

std::ostream& operator<<(std::ostream& out, const WireField& field) {
  return out << "{id " << field.id << ", type " << static_cast<int>(field.type) << "}";
}

// The protocol is built from the buffer, so the struct must keep declaring `buffer` first: members
// are initialised in declaration order.
MemoryWire::MemoryWire()
    : buffer(std::make_shared<TMemoryBuffer>()), protocol(std::make_shared<TBinaryProtocol>(buffer)) {}

// Written into an owned buffer: a copied empty buffer has no storage, and the
// Thrift library then passes a null pointer to memcpy.
MemoryWire::MemoryWire(const std::string& bytes) : MemoryWire() {
  if (!bytes.empty()) {
    buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                  static_cast<uint32_t>(bytes.size()));
  }
}

std::string MemoryWire::Bytes() const { return buffer->getBufferAsString(); }

namespace {

std::vector<WireField> ReadFieldHeaders(TBinaryProtocol& protocol) {
  std::vector<WireField> fields;
  std::string name;
  protocol.readStructBegin(name);
  for (;;) {
    TType type;
    int16_t id;
    protocol.readFieldBegin(name, type, id);
    // The stop marker ends the struct and is no field, so it is not recorded.
    if (type == apache::thrift::protocol::T_STOP) break;
    fields.push_back({id, type});
    // Moves past the value, nested structs with their own stop markers included; otherwise its
    // bytes would be read as the next header.
    protocol.skip(type);
    protocol.readFieldEnd();
  }
  protocol.readStructEnd();
  return fields;
}

}  // namespace

std::vector<WireField> FieldHeaders(const std::string& bytes) {
  MemoryWire wire(bytes);
  return ReadFieldHeaders(*wire.protocol);
}

WireMessage ReadMessage(const std::string& bytes) {
  MemoryWire wire(bytes);
  WireMessage message;
  wire.protocol->readMessageBegin(message.name, message.type, message.sequenceId);
  message.fields = ReadFieldHeaders(*wire.protocol);
  wire.protocol->readMessageEnd();
  return message;
}

std::string GetInfoCall(const std::string& name) {
  MemoryWire wire;
  // The "service:method" name is what a multiplexed processor splits to find the service.
  // ReadMessage gives this call back with sequence id 1 and one field, id 1 of type T_STRING.
  wire.protocol->writeMessageBegin("BrokerModuleInterface:GetInfo",
                                   apache::thrift::protocol::T_CALL, 1);
  wire.protocol->writeStructBegin("args");
  wire.protocol->writeFieldBegin("module_name", apache::thrift::protocol::T_STRING, 1);
  wire.protocol->writeString(name);
  wire.protocol->writeFieldEnd();
  wire.protocol->writeFieldStop();
  wire.protocol->writeStructEnd();
  wire.protocol->writeMessageEnd();
  return wire.Bytes();
}

}  // namespace ovra::testing
