// The value an etcd-backed registry stores for a record: the record in Thrift
// binary form, followed by the id of the write that stored it (one byte of
// length, then that many bytes). Values are read back from a shared cluster,
// so decoding bounds the value and every field before keeping anything. A
// value without the id (written before ids were) decodes with an empty one.
// Free functions, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "moduleserver_types.h"

namespace ovra::brokermodule {

// The longest value DecodeRecord accepts; a record within the broker's name
// and host bounds takes far less.
inline constexpr size_t kMaxRecordValueBytes = 4096;
// The longest write id a value carries.
inline constexpr size_t kMaxWriteIdBytes = 96;

struct StoredRecord {
  ModuleConnectionInfo record;
  std::string writeId;  // empty when the value carries none
};

// `writeId` is cut to kMaxWriteIdBytes.
std::string EncodeRecord(const ModuleConnectionInfo& info, const std::string& writeId = {});

// The record and write id in `value` when it decodes, names `name` and
// carries a host of at most kMaxHostBytes and a positive port; nothing
// otherwise.
std::optional<StoredRecord> DecodeValue(const std::string& name, const std::string& value);

// The record alone, as DecodeValue.
std::optional<ModuleConnectionInfo> DecodeRecord(const std::string& name, const std::string& value);

}  // namespace ovra::brokermodule
