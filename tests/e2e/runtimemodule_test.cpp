// The example RuntimeModule in a host of its own beside a broker host: the
// failure reports of other hosts reach it and are logged, so the senders
// write no failure record for them, and every operation of its two services
// is answered with a fresh request id.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ProgressInterface.h"
#include "RuntimeErrorInterface.h"
#include "moduleserver/wire/records.h"
#include "support/freeport.h"
#include "support/runtimehosts.h"
#include "support/serviceclient.h"

namespace ovra::testing {
namespace {

using namespace ovra::moduleserverlib;

ErrorDefinition Error(ServerErrorCodes::type code) {
  ErrorDefinition error;
  error.level = Severity::ERROR_;
  error.error_message = code;
  return error;
}

TEST(RuntimeModule, ReceivesTheReportOfAFailedWatchdogAnswerSoTheSenderRecordsNoFailure) {
  RuntimeHosts hosts;
  const int closed = FreePort();
  const RunResult ping = RunBrokerctl(hosts.broker->Port(),
                                      {"ping", "--caller", "127.0.0.1:" + std::to_string(closed)});
  ASSERT_TRUE(ping.status && ping.status->code == 0) << ping.out << ping.err;

  const std::string line = "Reported SetDashboardError from 127.0.0.1:" + std::to_string(closed) +
                           ": COMMUNICATION_ERROR(62)";
  EXPECT_TRUE(hosts.runtime->WaitForLog(line)) << hosts.runtime->Log();
  // The report to the caller comes after the runtime report and fails (its
  // port is closed): once its record is written, the runtime report is done.
  ASSERT_TRUE(hosts.broker->WaitForLog("ReportErrorToCaller()")) << hosts.broker->Log();
  EXPECT_EQ(hosts.broker->Log().find("ReportRuntimeError()"), std::string::npos)
      << hosts.broker->Log();
}

// Each operation of both services, with the text its log line must end in.
struct Operation {
  std::string name;
  std::string text;
  std::function<void(RequestId&, const Caller&, RuntimeErrorInterfaceClient&,
                     ProgressInterfaceClient&)>
      send;
};

std::vector<Operation> Operations() {
  const ChainId chain;
  const ProjectId project;
  const ServerId server;
  const std::vector<ErrorDefinition> two = {Error(ServerErrorCodes::TIMEOUT),
                                            Error(static_cast<ServerErrorCodes::type>(9999))};
  MemoryInfo memory;
  memory.load = "5%";
  memory.total = "8G";
  memory.used = "1G\n2026-01-01 forged line";
  ProgressData data;
  data.type = ProgressType::LIMITED_;
  data.limited_min = 0;
  data.limited_max = 10;
  data.limited_current = 3;
  data.info = "copying";
  return {
      {"SetDashboardError", "TIMEOUT(34), 9999",
       [=](auto& id, auto& caller, auto& errors, auto&) {
         errors.SetDashboardError(id, caller, chain, "board", two);
       }},
      {"SetProjectError", "no errors",
       [=](auto& id, auto& caller, auto& errors, auto&) {
         errors.SetProjectError(id, caller, chain, project, {});
       }},
      {"SetDeviceError", "COMMUNICATION_ERROR(62)",
       [=](auto& id, auto& caller, auto& errors, auto&) {
         errors.SetDeviceError(id, caller, chain, server,
                               {Error(ServerErrorCodes::COMMUNICATION_ERROR)});
       }},
      {"SetProjectOperationProgress", "IDLE_(0)",
       [=](auto& id, auto& caller, auto&, auto& progress) {
         progress.SetProjectOperationProgress(id, caller, chain, project,
                                              ProjectProgressOperation::IDLE_);
       }},
      {"SetProjectState", "OPEN_(1)",
       [=](auto& id, auto& caller, auto&, auto& progress) {
         progress.SetProjectState(id, caller, chain, project, ProjectState::OPEN_);
       }},
      {"SetProjectMemInfo", "load 5%, total 8G, used 1G\\n2026-01-01 forged line",
       [=](auto& id, auto& caller, auto&, auto& progress) {
         progress.SetProjectMemInfo(id, caller, chain, project, memory);
       }},
      {"SetDeviceOperationProgress", "STARTING_(3)",
       [=](auto& id, auto& caller, auto&, auto& progress) {
         progress.SetDeviceOperationProgress(id, caller, chain, server,
                                             ServerProgressOperation::STARTING_);
       }},
      {"SetDeviceState", "STOPPED_(1)",
       [=](auto& id, auto& caller, auto&, auto& progress) {
         progress.SetDeviceState(id, caller, chain, server, ServerState::STOPPED_);
       }},
      {"SetDeviceProgressData", "LIMITED_(1) 3 of 0..10, copying",
       [=](auto& id, auto& caller, auto&, auto& progress) {
         progress.SetDeviceProgressData(id, caller, chain, server, data);
       }},
  };
}

TEST(RuntimeModule, LogsAndAnswersEveryOperationWithAFreshRequestId) {
  RuntimeHosts hosts;
  ServiceClient<RuntimeErrorInterfaceClient> errors(hosts.runtime->Port(), "RuntimeErrorInterface");
  ServiceClient<ProgressInterfaceClient> progress(hosts.runtime->Port(), "ProgressInterface");
  // A forged line in the caller's host stays inside its own line.
  const Caller caller = MakeCaller("peer\n2026-01-01 00:00:00.000 forged", 4000);

  std::set<std::string> ids;
  for (const Operation& operation : Operations()) {
    SCOPED_TRACE(operation.name);
    RequestId id;
    operation.send(id, caller, *errors.operator->(), *progress.operator->());
    EXPECT_EQ(id.id.size(), 36u) << id.id;
    ids.insert(id.id);
    EXPECT_TRUE(hosts.runtime->WaitForLog(
        "Reported " + operation.name +
        " from peer\\n2026-01-01 00:00:00.000 forged:4000: " + operation.text + "\n"))
        << hosts.runtime->Log();
  }
  EXPECT_EQ(ids.size(), Operations().size());
  EXPECT_EQ(hosts.runtime->Log().find("\n2026-01-01 00:00:00.000 forged"), std::string::npos);
}

}  // namespace
}  // namespace ovra::testing
