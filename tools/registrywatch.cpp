#include "registrywatch.h"

#include <algorithm>
#include <thread>

#include <thrift/transport/TTransportException.h>

#include "BrokerAdminInterface.h"
#include "failuretext.h"
#include "client/serviceconnection.h"

namespace ovra::tools {

namespace {

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{5000};
constexpr int32_t kPageRecords = 1000;

RegistryChange Set(const ModuleConnectionInfo& record, int64_t revision) {
  RegistryChange change;
  change.name = record.name;
  change.record = record;
  change.revision = revision;
  return change;
}

RegistryChange Removal(const std::string& name, int64_t revision) {
  RegistryChange change;
  change.name = name;
  change.removed = true;
  change.revision = revision;
  return change;
}

}  // namespace

RegistryWatch::RegistryWatch(std::vector<client::Address> brokers, std::string prefix,
                             ChangePrinter& printer)
    : brokers(std::move(brokers)),
      prefix(std::move(prefix)),
      printer(printer),
      pause(kFirstPause) {}

void RegistryWatch::Run(std::optional<int64_t> after) {
  if (after) {
    revision = *after;
  } else {
    Relist(false);
  }
  while (true) Watch();
}

// At the current broker, moving on to the next while one does not answer.
template <class Work>
void RegistryWatch::Call(Work&& work, int callMs) {
  while (true) {
    try {
      client::CallService<BrokerAdminInterfaceClient>(brokers[current], "BrokerAdminInterface",
                                                      work, client::CallTimeouts{.callMs = callMs});
      if (failures > 0) printer.Note("watching again at " + client::ToString(brokers[current]));
      failures = 0;
      answered = true;
      return;
    } catch (const apache::thrift::transport::TTransportException& failure) {
      Failed(failure, callMs);
    }
  }
}

// Once a broker has answered, a connection closed without an answer is a
// broker that stopped, not one that wants TLS.
void RegistryWatch::Failed(const apache::thrift::transport::TTransportException& failure,
                           int callMs) {
  const bool closed =
      answered && failure.getType() == apache::thrift::transport::TTransportException::END_OF_FILE;
  const std::string why = closed ? "the connection was closed (" + OneLine(failure.what()) + ")"
                                 : Explain(failure, callMs);
  const client::Address failed = brokers[current];
  current = (current + 1) % brokers.size();
  ++moves;
  const bool roundOver = ++failures % brokers.size() == 0;
  const std::string note = client::ToString(failed) + " did not answer (" + why + "); trying " +
                           client::ToString(brokers[current]);
  if (!roundOver) {
    printer.Note(note);
    return;
  }
  printer.Note(note + " again in " + std::to_string(pause.count()) + " ms");
  Sleep();
}

void RegistryWatch::Pause(const std::string& problem) {
  printer.Note("the broker at " + client::ToString(brokers[current]) + " " + problem +
               "; trying again in " + std::to_string(pause.count()) + " ms");
  Sleep();
}

void RegistryWatch::Sleep() {
  std::this_thread::sleep_for(pause);
  pause = std::min(pause * 2, kLongestPause);
}

void RegistryWatch::Watch() {
  WatchAnswer answer;
  Call([&](BrokerAdminInterfaceClient& client) { client.Watch(answer, prefix, revision, kWaitMs); },
       kWaitMs + client::CallTimeouts{}.callMs);
  if (!answer.problem.empty()) {
    Pause("cannot watch: " + OneLine(answer.problem));
    return;
  }
  pause = kFirstPause;
  if (answer.reset) {
    Relist(true);
    return;
  }
  for (const RegistryChange& change : answer.changes) Apply(change);
  revision = answer.revision;
}

void RegistryWatch::Relist(bool announce) {
  std::map<std::string, ModuleConnectionInfo> listed;
  int64_t listedAt = 0;
  while (!ListAll(listed, listedAt)) {
  }
  pause = kFirstPause;
  if (announce) {
    printer.Relisted(listedAt);
    for (const auto& [name, record] : listed) {
      const auto seen = view.find(name);
      if (!viewComplete || seen == view.end() || !(seen->second == record)) {
        printer.Change(Set(record, listedAt));
      }
    }
    for (const auto& [name, record] : view) {
      if (!listed.contains(name)) printer.Change(Removal(name, listedAt));
    }
  }
  view = std::move(listed);
  viewComplete = true;
  revision = listedAt;
}

// The listing's revision is its first page's: a watch from there sees every
// change that later pages may or may not show already.
bool RegistryWatch::ListAll(std::map<std::string, ModuleConnectionInfo>& listed,
                            int64_t& listedAt) {
  listed.clear();
  const size_t movesBefore = moves;
  std::string after;
  for (bool more = true; more;) {
    RegistrationPage page;
    Call(
        [&](BrokerAdminInterfaceClient& client) { client.List(page, prefix, after, kPageRecords); },
        client::CallTimeouts{}.callMs);
    if (moves != movesBefore) return false;
    if (!page.problem.empty()) {
      Pause("cannot list: " + OneLine(page.problem));
      return false;
    }
    if (after.empty()) listedAt = page.revision;
    for (const ModuleConnectionInfo& record : page.records) listed[record.name] = record;
    more = page.more && !page.records.empty();
    if (more) after = page.records.back().name;
  }
  return true;
}

// A change the view shows already (a listing that was newer than the
// revision watched from) is not printed again.
void RegistryWatch::Apply(const RegistryChange& change) {
  const auto seen = view.find(change.name);
  if (change.removed) {
    if (seen == view.end() && viewComplete) return;
    if (seen != view.end()) view.erase(seen);
  } else {
    if (seen != view.end() && viewComplete && seen->second == change.record) return;
    view.insert_or_assign(change.name, change.record);
  }
  printer.Change(change);
}

}  // namespace ovra::tools
