/*
 * Converts a record to and from the bytes kept in the cluster, and turns every rejected value into
 * an empty result instead of an exception, so a caller can skip a bad one.
 */
#include "broker/etcd/recordvalue.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "moduleserverlib/wire/records.h"

namespace ovra::brokermodule {

namespace {
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
}  // namespace

std::string EncodeRecord(const ModuleConnectionInfo& info) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  info.write(&protocol);
  return buffer->getBufferAsString();
}

std::optional<ModuleConnectionInfo> DecodeRecord(const std::string& name,
                                                 const std::string& value) {
  if (value.empty() || value.size() > kMaxRecordValueBytes) return std::nullopt;
  // The buffer reads the caller's bytes in place, without a copy, so `value` must outlive it. The
  // size check above keeps the cast to 32 bits exact.
  auto buffer = std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), static_cast<uint32_t>(value.size()));
  // A string field that declares more than 4096 bytes makes the read throw, whatever the real
  // length of the value.
  TBinaryProtocol protocol(buffer, static_cast<int32_t>(kMaxRecordValueBytes), 0, false, true);
  ModuleConnectionInfo info;
  try {
    info.read(&protocol);
  } catch (const apache::thrift::TException&) {
    return std::nullopt;
  }
  // A record that decodes can still be unusable: its name must equal the one asked for, or it
  // would be filed under another module's name.
  if (info.name != name || info.host.empty() || info.host.size() > moduleserverlib::kMaxHostBytes ||
      info.port <= 0) {
    return std::nullopt;
  }
  return info;
}

}  // namespace ovra::brokermodule
