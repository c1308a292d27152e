// The value an etcd-backed registry stores for a record: the record in Thrift
// binary form. Values are read back from a shared cluster, so decoding
// bounds the value and every field before keeping anything. Free functions,
// safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "moduleserver_types.h"

namespace ovra::brokermodule {

// The longest value DecodeRecord accepts; a record within the broker's name
// and host bounds takes far less.
inline constexpr size_t kMaxRecordValueBytes = 4096;

std::string EncodeRecord(const ModuleConnectionInfo& info);

// The record in `value` when it decodes, names `name` and carries a host of
// at most kMaxHostBytes and a positive port; nothing otherwise.
std::optional<ModuleConnectionInfo> DecodeRecord(const std::string& name, const std::string& value);

}  // namespace ovra::brokermodule
