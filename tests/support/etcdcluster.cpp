/*
 * Runs real etcd processes for a test and drives them by index. The constructor picks ports,
 * starts all members through Start and then retries a write until the cluster accepts it; Restart
 * goes through the same Start, but with the data kept. Ports, names, initialCluster and token stay
 * fixed after the last StartAll, so a restarted member comes back at the address its peers know.
 */
#include "support/etcdcluster.h"

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "broker/etcd/etcdclient.h"
#include "broker/registry.h"
#include "support/eventually.h"
#include "support/freeport.h"

namespace ovra::testing {

namespace {
std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port); }
}  // namespace

EtcdCluster::EtcdCluster(int size, std::vector<std::string> extra, Launcher launcher)
    : extra(std::move(extra)), launcher(std::move(launcher)), directory(MakeTempDirectory()) {
  // A free port can be taken by someone else before a member binds it: the
  // whole cluster then starts again on other ports, a few times.
  for (int attempt = 0;; ++attempt) {
    try {
      StartAll(size, attempt);
      break;
    } catch (const std::runtime_error&) {
      // Attempts 0, 1 and 2 are made; the third failure reaches the caller. The wait for quorum
      // stands outside the loop, so a cluster that starts but does not commit is not tried again.
      if (attempt == 2) throw;
    }
  }
  if (!WaitForQuorum()) {
    throw std::runtime_error("the etcd cluster did not commit in time: " + lastError + "\n" +
                             members[0].process->Stderr());
  }
}

void EtcdCluster::StartAll(int size, int attempt) {
  members.clear();
  initialCluster.clear();
  // Two passes, because each member is given the complete peer list: no etcd can start before
  // every port is chosen.
  for (int index = 0; index < size; ++index) {
    Member member{"member" + std::to_string(index), FreePort(), FreePort(), nullptr};
    initialCluster += (index ? "," : "") + member.name + "=" + Url(member.peerPort);
    members.push_back(std::move(member));
  }
  // The temporary directory and the attempt number make the token differ between clusters and
  // between attempts, so that etcd does not take a member of another one for its own.
  token = directory + "/" + std::to_string(attempt);
  for (int index = 0; index < size; ++index) {
    std::error_code ignored;
    std::filesystem::remove_all(directory + "/" + members[index].name, ignored);
    Start(index, true);
  }
}

EtcdCluster::~EtcdCluster() {
  // The processes go first, so that none still writes into the directory being removed.
  members.clear();
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

void EtcdCluster::Start(int index, bool fresh) {
  Member& member = members.at(index);
  std::vector<std::string> arguments = {
      "--name", member.name,
      "--data-dir", directory + "/" + member.name,
      "--listen-client-urls", Url(member.clientPort),
      "--advertise-client-urls", Url(member.clientPort),
      "--listen-peer-urls", Url(member.peerPort),
      "--initial-advertise-peer-urls", Url(member.peerPort),
      "--initial-cluster", initialCluster,
      "--initial-cluster-state", fresh ? "new" : "existing",
      "--initial-cluster-token", token,
      "--heartbeat-interval", "50",
      "--election-timeout", "500"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  std::string program = "/usr/bin/etcd";
  // The launcher's first string becomes the program and etcd its last argument: {"setpriv", "X"}
  // runs setpriv with X, /usr/bin/etcd, --name and so on.
  if (launcher) {
    std::vector<std::string> launched = launcher(index);
    launched.push_back(program);
    program = launched.front();
    arguments.insert(arguments.begin(), launched.begin() + 1, launched.end());
  }
  member.process = std::make_unique<Process>(program, arguments);
  // An open client port does not mean a working cluster: the first member of three listens while
  // it still has no majority. Hence WaitForQuorum after all are started.
  if (!member.process->WaitForPort(member.clientPort)) {
    throw std::runtime_error("etcd did not listen: " + member.process->Stderr());
  }
}

std::string EtcdCluster::Endpoints() const {
  std::string text;
  for (const std::string& endpoint : EndpointList()) text += (text.empty() ? "" : ",") + endpoint;
  return text;
}

std::vector<std::string> EtcdCluster::EndpointList() const {
  std::vector<std::string> endpoints;
  for (const Member& member : members) {
    endpoints.push_back("127.0.0.1:" + std::to_string(member.clientPort));
  }
  return endpoints;
}

void EtcdCluster::Kill(int index) {
  Process& process = *members.at(index).process;
  process.Signal(SIGKILL);
  process.Wait();
}

// The member must have been killed before: Start creates the new process before the old Process
// object is released, and both would need the same ports and data directory.
void EtcdCluster::Restart(int index) { Start(index, false); }

void EtcdCluster::Pause(int index) { members.at(index).process->Signal(SIGSTOP); }
void EtcdCluster::Resume(int index) { members.at(index).process->Signal(SIGCONT); }

int EtcdCluster::Leader() const {
  const std::vector<std::string> endpoints = EndpointList();
  for (size_t index = 0; index < endpoints.size(); ++index) {
    // "ENDPOINT, ID, VERSION, SIZE, IS LEADER, ..." per line.
    const RunResult status = RunProgram(
        "/usr/bin/etcdctl", {"--endpoints", endpoints[index], "--command-timeout", "1s",
                             "endpoint", "status", "-w", "simple"});
    if (status.out.find(", true, ") != std::string::npos) return static_cast<int>(index);
  }
  return -1;
}

bool EtcdCluster::WaitForQuorum() {
  brokermodule::EtcdClient client(EndpointList(), std::chrono::milliseconds(1000));
  etcdserverpb::TxnRequest txn;
  etcdserverpb::PutRequest* put = txn.add_success()->mutable_request_put();
  put->set_key("/etcdcluster/ready");
  put->set_value("1");
  // A transaction without conditions takes its success branch. Repeating it after an error is
  // harmless even if the failed call did commit, since it puts the same value again.
  return Eventually([&] {
    try {
      client.Txn(txn);
      return true;
    } catch (const brokermodule::RegistryError& error) {
      lastError = error.what();
      return false;
    }
  }, std::chrono::seconds(30));
}

}  // namespace ovra::testing
