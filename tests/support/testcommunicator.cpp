/*
 * Assembles a communicator from the chosen options and offers checks on what it logs and throws.
 * Both log captures are handed back whatever the options say, so a test can also verify that
 * nothing was logged; statistics and subscribers stay empty pointers when left out.
 */
#include "support/testcommunicator.h"

#include <gtest/gtest.h>

namespace ovra::testing {

TestCommunicator MakeTestCommunicator(const TestCommunicatorOptions& options) {
  TestCommunicator made;
  made.communicator = std::make_shared<moduleserverlib::ModuleCommunicator>();
  // Only the address of the shared capture is kept: the result does not own it, and records from
  // earlier tests may still be in it.
  made.moduleLog = &CaptureModuleLog();
  made.callLog = std::make_shared<CapturedLog>();
  if (options.logger) made.communicator->SetLogger(made.moduleLog->GetLogger());
  if (options.interfaceCallLog) made.communicator->SetInterfaceCallLog(made.callLog->GetLogger());
  if (options.callStatistics) {
    made.statistics = std::make_shared<moduleserverlib::CallStatistics>();
    made.communicator->SetCallStatistics(made.statistics);
  }
  if (options.subscribers) {
    made.subscribers = std::make_shared<moduleserverlib::SubscriberList>();
    made.communicator->SetSubscribers(made.subscribers);
  }
  made.communicator->GetOwnConnection().info.name = options.ownName;
  return made;
}

// An empty text is found in any record, but an empty list of records still gives false.
bool AnyRecordContains(const std::vector<std::string>& records, const std::string& text) {
  for (const std::string& record : records) {
    if (record.find(text) != std::string::npos) return true;
  }
  return false;
}

void ExpectMissingObject(const moduleserverlib::Exception& e, int line) {
  // A failed ASSERT leaves this function before the element is indexed, but the calling test
  // carries on.
  ASSERT_EQ(e.GetErrors().size(), 1u);
  const ErrorDefinition& error = e.GetErrors()[0];
  EXPECT_EQ(error.level, Severity::ERROR_);
  EXPECT_EQ(error.error_message, ServerErrorCodes::ERROR_NO_SHARED_POINTER);
  ASSERT_EQ(error.values.size(), 2u);
  EXPECT_EQ(error.values[0].name, "FileName");
  EXPECT_EQ(error.values[0].value, "modulecommunicator.cpp");
  EXPECT_EQ(error.values[1].name, "Line");
  // The expected number is tied to the source text of modulecommunicator.cpp: moving the getter
  // there means changing the callers' `line`.
  EXPECT_EQ(error.values[1].value, std::to_string(line));
}

}  // namespace ovra::testing
