// The stored value of an etcd-backed registry: a record and its write id
// round-trip, values written without an id still decode, and a value whose
// trailing id bytes do not add up is no record.
#include <gtest/gtest.h>

#include <string>

#include "broker/etcd/recordvalue.h"
#include "support/wirehelpers.h"

namespace ovra::brokermodule {
namespace {

using ovra::testing::MakeInfo;

TEST(RecordValue, TheRecordAndItsWriteIdComeBack) {
  const ModuleConnectionInfo info = MakeInfo("Alpha", "10.0.0.1", 1000);
  const std::string writeIds[] = {"", "3f1c0e9a-5b7d-4c1e-9f00-0123456789ab-17",
                                  std::string(kMaxWriteIdBytes, 'w')};
  for (const std::string& writeId : writeIds) {
    SCOPED_TRACE(writeId);
    const std::optional<StoredRecord> stored = DecodeValue("Alpha", EncodeRecord(info, writeId));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->record, info);
    EXPECT_EQ(stored->writeId, writeId);
    EXPECT_EQ(DecodeRecord("Alpha", EncodeRecord(info, writeId)), info);
  }
  // A longer id is cut to the bound.
  const std::optional<StoredRecord> cut =
      DecodeValue("Alpha", EncodeRecord(info, std::string(kMaxWriteIdBytes + 10, 'w')));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->writeId, std::string(kMaxWriteIdBytes, 'w'));
}

TEST(RecordValue, ValuesWhoseIdDoesNotAddUpAreNoRecords) {
  const std::string bare = EncodeRecord(MakeInfo("Alpha", "10.0.0.1", 1000), "id");
  // The record alone, as values written before ids were, decodes.
  const std::string old = bare.substr(0, bare.size() - 3);
  ASSERT_TRUE(DecodeValue("Alpha", old));
  EXPECT_EQ(DecodeValue("Alpha", old)->writeId, "");
  const std::string bad[] = {
      bare + "x",                                             // bytes beyond the id
      bare.substr(0, bare.size() - 1),                        // the id cut short
      old + static_cast<char>(kMaxWriteIdBytes + 1) + std::string(kMaxWriteIdBytes + 1, 'w'),
  };
  for (const std::string& value : bad) EXPECT_FALSE(DecodeValue("Alpha", value));
}

}  // namespace
}  // namespace ovra::brokermodule
