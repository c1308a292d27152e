// ReportPeer: a fake module that serves the reporting services (runtime
// errors, progress, errors) and watchdog answers, records every call it
// receives in full and answers each with the RequestId "reply-" + method.
// Served by a TestServer on 127.0.0.1 through ReportingProcessor. Thread
// safe: the servers call it on their own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <thrift/processor/TMultiplexedProcessor.h>

#include "ErrorInterface.h"
#include "ProgressInterface.h"
#include "RuntimeErrorInterface.h"
#include "WatchdogResultInterface.h"

namespace ovra::testing {

// One call as it arrived. `caller` is empty for Error and Ping, `requestId`
// set only for them; `subject` is the dashboard id text, the project id or the
// server id; `operation` the progress operation (-1 for other calls).
struct Report {
  std::string method;
  Caller caller;
  std::string subject;
  std::string requestId;
  std::vector<ErrorDefinition> errors;
  int operation = -1;
};

class ReportPeer : public RuntimeErrorInterfaceIf,
                   public ProgressInterfaceIf,
                   public ErrorInterfaceIf,
                   public WatchdogResultInterfaceIf {
 public:
  void SetDashboardError(RequestId& r, const Caller& c, const ChainId&, const std::string& id,
                         const std::vector<ErrorDefinition>& errors) override {
    Reply(r, {"SetDashboardError", c, id, "", errors});
  }
  void SetProjectError(RequestId& r, const Caller& c, const ChainId&, const ProjectId& project,
                       const std::vector<ErrorDefinition>& errors) override {
    Reply(r, {"SetProjectError", c, project.id, "", errors});
  }
  void SetDeviceError(RequestId& r, const Caller& c, const ChainId&, const ServerId& server,
                      const std::vector<ErrorDefinition>& errors) override {
    Reply(r, {"SetDeviceError", c, server.id, "", errors});
  }
  void SetProjectOperationProgress(RequestId& r, const Caller& c, const ChainId&,
                                   const ProjectId& project,
                                   ProjectProgressOperation::type operation) override {
    Reply(r, {"SetProjectOperationProgress", c, project.id, "", {}, operation});
  }
  void SetDeviceOperationProgress(RequestId& r, const Caller& c, const ChainId&,
                                  const ServerId& server,
                                  ServerProgressOperation::type operation) override {
    Reply(r, {"SetDeviceOperationProgress", c, server.id, "", {}, operation});
  }
  void SetProjectState(RequestId& r, const Caller& c, const ChainId&, const ProjectId& project,
                       ProjectState::type) override {
    Reply(r, {"SetProjectState", c, project.id, "", {}});
  }
  void SetProjectMemInfo(RequestId& r, const Caller& c, const ChainId&, const ProjectId& project,
                         const MemoryInfo&) override {
    Reply(r, {"SetProjectMemInfo", c, project.id, "", {}});
  }
  void SetDeviceState(RequestId& r, const Caller& c, const ChainId&, const ServerId& server,
                      ServerState::type) override {
    Reply(r, {"SetDeviceState", c, server.id, "", {}});
  }
  void SetDeviceProgressData(RequestId& r, const Caller& c, const ChainId&, const ServerId& server,
                             const ProgressData&) override {
    Reply(r, {"SetDeviceProgressData", c, server.id, "", {}});
  }
  void Error(const RequestId& request, const ChainId&,
             const std::vector<ErrorDefinition>& errors) override {
    Record({"Error", Caller(), "", request.id, errors});
  }
  void Ping(const RequestId& request) override { Record({"Ping", Caller(), "", request.id, {}}); }

  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> guard(lock);
    return reports;
  }
  // True once `count` calls have arrived; false after 30 s.
  bool WaitReports(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, std::chrono::seconds(30),
                            [&] { return reports.size() >= count; });
  }

 private:
  void Reply(RequestId& result, Report report) {
    result.id = "reply-" + report.method;
    Record(std::move(report));
  }
  void Record(Report report) {
    {
      std::lock_guard<std::mutex> guard(lock);
      reports.push_back(std::move(report));
    }
    arrived.notify_all();
  }

  std::mutex lock;  // guards reports
  std::condition_variable arrived;
  std::vector<Report> reports;
};

// The three reporting services of `peer`, multiplexed under their names, and
// its WatchdogResultInterface too unless `answersWatchdog` is false (then a
// watchdog answer to it fails).
inline std::shared_ptr<apache::thrift::TMultiplexedProcessor> ReportingProcessor(
    const std::shared_ptr<ReportPeer>& peer, bool answersWatchdog = true) {
  auto processor = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  processor->registerProcessor("ProgressInterface",
                               std::make_shared<ProgressInterfaceProcessor>(peer));
  processor->registerProcessor("RuntimeErrorInterface",
                               std::make_shared<RuntimeErrorInterfaceProcessor>(peer));
  processor->registerProcessor("ErrorInterface", std::make_shared<ErrorInterfaceProcessor>(peer));
  if (answersWatchdog) {
    processor->registerProcessor("WatchdogResultInterface",
                                 std::make_shared<WatchdogResultInterfaceProcessor>(peer));
  }
  return processor;
}

}  // namespace ovra::testing
