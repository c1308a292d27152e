// Test communicators: a ModuleCommunicator filled the way a host fills it,
// with logs whose records a test reads back (support/logcapture.h).
//
// ModuleLog keeps the first Logger it is given, once per loaded library: the
// test program's own copy and each dlopen'ed module's copy. So by default
// every test communicator of a process carries the process's module log
// capture (CaptureModuleLog()) as its Logger, and the handlers' own lines, the
// test program's framework code and the loaded module all log to it; a test
// drains it with Take() before it acts. The interface call log is new for each
// communicator.
#pragma once

#include <memory>
#include <string>

#include "moduleserver/modulecommunicator.h"
#include "moduleserver/shared/callstatistics.h"
#include "moduleserverlib/shared/subscriberlist.h"
#include "support/logcapture.h"

namespace ovra::testing {

// Which objects the communicator gets; each one left out makes its getter
// throw. The broker cache and the client factory are left to the test.
struct TestCommunicatorOptions {
  bool logger = true;
  bool interfaceCallLog = true;
  bool callStatistics = true;
  bool subscribers = true;
  std::string ownName = "BrokerModule";
};

struct TestCommunicator {
  std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator;
  CapturedLog* moduleLog;                // the process's capture; set even without a logger
  std::shared_ptr<CapturedLog> callLog;  // set even without an interface call log
  std::shared_ptr<moduleserverlib::CallStatistics> statistics;   // empty when left out
  std::shared_ptr<moduleserverlib::SubscriberList> subscribers;  // empty when left out
};

TestCommunicator MakeTestCommunicator(const TestCommunicatorOptions& options = {});

// True when some record contains `text`.
bool AnyRecordContains(const std::vector<std::string>& records, const std::string& text);

// Expects the communicator's missing-object error for the getter of `line`:
// one ERROR_ record, ERROR_NO_SHARED_POINTER, exactly FileName and Line.
void ExpectMissingObject(const moduleserverlib::Exception& e, int line);

}  // namespace ovra::testing
