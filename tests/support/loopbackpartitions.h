// LoopbackPartitions: network partitions between processes on the loopback
// of this process's network namespace, made with nftables. Each etcd member
// and the brokers run with a group id of their own (setpriv), by which the
// rules tell whose packet it is; connections are marked by the group that
// opened them, so that the replies on them are dropped too and a cut is a
// cut both ways. Needs root, nft and setpriv; the rules live in a table of
// their own, which the destructor deletes. Used by one thread.
#pragma once

#include <string>
#include <vector>

namespace ovra::testing {

class LoopbackPartitions {
 public:
  // The group id member `index`, and the brokers, run with.
  static int MemberGroup(int index) { return 61000 + index; }
  static constexpr int kBrokerGroup = 61100;
  // The launcher arguments that run a program with `group`.
  static std::vector<std::string> WithGroup(int group);

  // Installs the table for `members` members; Problem() says whether that worked.
  explicit LoopbackPartitions(int members);
  ~LoopbackPartitions();
  LoopbackPartitions(const LoopbackPartitions&) = delete;
  LoopbackPartitions& operator=(const LoopbackPartitions&) = delete;

  // Empty when the partitions can be made; otherwise why not.
  const std::string& Problem() const { return problem; }

  // Member `index` reaches none of its peers (on `peerPorts`, its own
  // included) and none reaches it.
  void CutFromPeers(int index, const std::vector<int>& peerPorts);
  // No broker reaches member `index` on `clientPort`.
  void CutFromBrokers(int index, int clientPort);
  // Removes every cut.
  void Heal();

 private:
  // Runs nft with `command`; false (and the reason in `problem`) when it failed.
  bool Nft(const std::string& command);

  const int members;
  std::string problem;
};

}  // namespace ovra::testing
