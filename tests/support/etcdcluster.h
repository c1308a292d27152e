// EtcdCluster: an etcd cluster run by a test on 127.0.0.1, each member a
// child process on free client and peer ports with its own data directory,
// with short heartbeat and election times so that a lost leader is replaced
// within a second. The constructor returns once the cluster commits; members
// are killed and restarted (on their data) by index; the destructor kills
// every member and removes the data. Used by one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace ovra::testing {

class EtcdCluster {
 public:
  // A program and its arguments that run member `index`'s etcd (for example
  // setpriv with a group id of its own); none: etcd is started directly.
  using Launcher = std::function<std::vector<std::string>(int index)>;

  // `extra` are further etcd arguments of every member.
  explicit EtcdCluster(int size = 3, std::vector<std::string> extra = {},
                       Launcher launcher = nullptr);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Every member's client address, as etcd_endpoints takes them.
  std::string Endpoints() const;
  std::vector<std::string> EndpointList() const;

  // SIGKILL to member `index` (by its pid), then reaps it.
  void Kill(int index);
  // Starts member `index` again on its data and waits for its client port.
  void Restart(int index);
  // The pid of member `index`, to pause it (SIGSTOP) and resume it.
  pid_t Pid(int index) const { return members.at(index).process->Pid(); }
  int ClientPort(int index) const { return members.at(index).clientPort; }
  int PeerPort(int index) const { return members.at(index).peerPort; }

  // True once a write through any member commits (bounded wait).
  bool WaitForQuorum();

  // The index of the member that leads now, as etcdctl reports it; -1 when
  // none does.
  int Leader() const;

  // SIGSTOP and SIGCONT to member `index`.
  void Pause(int index);
  void Resume(int index);

 private:
  struct Member {
    std::string name;
    int clientPort = 0;
    int peerPort = 0;
    std::unique_ptr<Process> process;
  };
  void Start(int index, bool fresh);
  // Starts `size` fresh members on new ports; `attempt` keeps the token new.
  void StartAll(int size, int attempt);

  const std::vector<std::string> extra;
  const Launcher launcher;
  std::string directory;
  std::string initialCluster;
  std::string token;
  std::vector<Member> members;
  std::string lastError;  // of the latest failed write in WaitForQuorum
};

}  // namespace ovra::testing
