// The JSON of a registry change, as the HTTP watch's answer writes it (a
// removal without host, port and mode) and as brokerctl watch --json does
// (each line with the same keys, null for a removal), byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/registrationjson.h"
#include "support/wirehelpers.h"

namespace ovra::client {
namespace {

RegistryChange Change(const std::string& name, bool removed, int64_t revision) {
  RegistryChange change;
  change.name = name;
  change.removed = removed;
  if (!removed) change.record = testing::MakeInfo(name, "10.0.0.1", 7000);
  change.revision = revision;
  return change;
}

TEST(ChangeJson, SetsAndRemovalsInBothForms) {
  struct Case {
    RegistryChange change;
    RemovedFields removed;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Change("db", false, 7), RemovedFields::kLeftOut,
       R"({"name":"db","removed":false,"host":"10.0.0.1","port":7000,"mode":"NORMAL_","revision":7})"},
      {Change("db", false, 7), RemovedFields::kNull,
       R"({"name":"db","removed":false,"host":"10.0.0.1","port":7000,"mode":"NORMAL_","revision":7})"},
      {Change("db", true, 8), RemovedFields::kLeftOut, R"({"name":"db","removed":true,"revision":8})"},
      {Change("db", true, 8), RemovedFields::kNull,
       R"({"name":"db","removed":true,"host":null,"port":null,"mode":null,"revision":8})"},
      // Peer bytes that are not UTF-8 are replaced.
      {Change("d\xff", true, 9), RemovedFields::kLeftOut,
       "{\"name\":\"d\xef\xbf\xbd\",\"removed\":true,\"revision\":9}"},
  };
  for (const Case& c : cases) EXPECT_EQ(ChangeJson(c.change, c.removed), c.text) << c.text;
}

TEST(WatchJson, WrapsTheChangesWithoutTheFieldsOfARemoval) {
  WatchAnswer answer;
  answer.revision = 8;
  answer.changes = {Change("db", false, 7), Change("db", true, 8)};
  EXPECT_EQ(client::WatchJson(answer),
            R"({"revision":8,"reset":false,"changes":[)"
            R"({"name":"db","removed":false,"host":"10.0.0.1","port":7000,"mode":"NORMAL_","revision":7},)"
            R"({"name":"db","removed":true,"revision":8}]})");
}

}  // namespace
}  // namespace ovra::client
