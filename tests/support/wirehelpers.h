// Wire helpers for tests: records written to bytes and read back through
// TBinaryProtocol over an in-memory transport (no network), and a reader of
// the top-level field headers of a written struct. Not thread safe; each test
// makes its own.
#pragma once

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "moduleserver_types.h"

namespace ovra::testing {

// One field header as it stands on the wire.
struct WireField {
  int16_t id;
  apache::thrift::protocol::TType type;

  bool operator==(const WireField&) const = default;
};
std::ostream& operator<<(std::ostream& out, const WireField& field);

// A memory buffer with a binary protocol over it, empty for writing or holding
// a copy of `bytes` for reading. Tests build hand-made messages through
// `protocol`.
struct MemoryWire {
  MemoryWire();
  explicit MemoryWire(const std::string& bytes);

  std::string Bytes() const;

  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buffer;
  std::shared_ptr<apache::thrift::protocol::TBinaryProtocol> protocol;
};

template <typename Record>
std::string WriteRecord(const Record& record) {
  MemoryWire wire;
  record.write(wire.protocol.get());
  return wire.Bytes();
}

template <typename Record>
Record ReadRecord(const std::string& bytes) {
  MemoryWire wire(bytes);
  Record record;
  record.read(wire.protocol.get());
  return record;
}

template <typename Record>
Record RoundTrip(const Record& record) {
  return ReadRecord<Record>(WriteRecord(record));
}

// The field headers of the struct at the start of `bytes`, in wire order;
// field values (nested structs included) are skipped.
std::vector<WireField> FieldHeaders(const std::string& bytes);

// A whole message: its header and the field headers of its body.
struct WireMessage {
  std::string name;
  apache::thrift::protocol::TMessageType type;
  int32_t sequenceId;
  std::vector<WireField> fields;
};
WireMessage ReadMessage(const std::string& bytes);

// The bytes of a whole `BrokerModuleInterface.GetInfo(name)` call, as a
// client sends them.
std::string GetInfoCall(const std::string& name);

// A record as a caller builds it: fields set, "is set" flags left as constructed.
inline ModuleConnectionInfo MakeInfo(const std::string& name, const std::string& host, int port,
                                     NetworkMode::type mode = NetworkMode::NORMAL_) {
  ModuleConnectionInfo info;
  info.name = name;
  info.host = host;
  info.port = port;
  info.mode = mode;
  return info;
}

}  // namespace ovra::testing
