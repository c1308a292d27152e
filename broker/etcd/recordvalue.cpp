/*
 * Turns a module record into the bytes kept under its name and back. Encoding appends a length
 * byte and the write id to the Thrift form; decoding reads the record first, then takes whatever
 * the protocol left unread as that tail. DecodeRecord runs the same checks as DecodeValue and
 * drops the id.
 */
#include "broker/etcd/recordvalue.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "moduleserver/wire/records.h"

namespace ovra::brokermodule {

namespace {
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
}  // namespace

std::string EncodeRecord(const ModuleConnectionInfo& info, const std::string& writeId) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  info.write(&protocol);
  std::string value = buffer->getBufferAsString();
  // A 120-byte id is cut to 96, which still fits the single length byte; an empty id leaves one
  // zero byte.
  const size_t idBytes = std::min(writeId.size(), kMaxWriteIdBytes);
  value += static_cast<char>(idBytes);
  value.append(writeId, 0, idBytes);
  return value;
}

std::optional<StoredRecord> DecodeValue(const std::string& name, const std::string& value) {
  if (value.empty() || value.size() > kMaxRecordValueBytes) return std::nullopt;
  // The buffer reads `value` in place, without a copy, so `value` must outlive it.
  auto buffer = std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), static_cast<uint32_t>(value.size()));
  TBinaryProtocol protocol(buffer, static_cast<int32_t>(kMaxRecordValueBytes), 0, false, true);
  StoredRecord stored;
  ModuleConnectionInfo& info = stored.record;
  try {
    info.read(&protocol);
  } catch (const apache::thrift::TException&) {
    return std::nullopt;
  }
  if (info.name != name || info.host.empty() || info.host.size() > moduleserverlib::kMaxHostBytes ||
      info.port <= 0) {
    return std::nullopt;
  }
  // If 11 of 60 bytes are unread, the tail starts at 49; its first byte must then be 10.
  const std::string rest = value.substr(value.size() - buffer->available_read());
  if (!rest.empty()) {
    const size_t idBytes = static_cast<unsigned char>(rest[0]);
    if (idBytes > kMaxWriteIdBytes || rest.size() != 1 + idBytes) return std::nullopt;
    stored.writeId = rest.substr(1);
  }
  return stored;
}

std::optional<ModuleConnectionInfo> DecodeRecord(const std::string& name, const std::string& value) {
  std::optional<StoredRecord> stored = DecodeValue(name, value);
  if (!stored) return std::nullopt;
  return std::move(stored->record);
}

}  // namespace ovra::brokermodule
