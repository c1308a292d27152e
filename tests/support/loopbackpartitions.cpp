/*
 * Builds an nftables table with two chains and switches partitions on and off by editing one of
 * them. The output chain, filled once by the constructor, marks each new connection with its
 * opener's number and then jumps to the chain cut. That chain starts empty; the Cut methods append
 * drop rules to it, so cuts add up until Heal flushes it. The marking rules stay in place
 * throughout, so connections opened before a cut can be recognised by it.
 */
#include "support/loopbackpartitions.h"

#include <unistd.h>

#include "support/process.h"

namespace ovra::testing {

namespace {

constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kTable = "inet brokerhistory";

// The mark of connections opened by member `index`, and by the brokers.
int MemberMark(int index) { return 0x10 + index; }
// Member marks count up from 0x10, so they differ from this one for indexes 0 to 15.
constexpr int kBrokerMark = 0x20;

// Formats an nftables set: the values 7 and 8 become "{ 7, 8 }".
std::string Set(const std::vector<int>& values) {
  std::string text = "{ ";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + " }";
}

}  // namespace

std::vector<std::string> LoopbackPartitions::WithGroup(int group) {
  return {kSetpriv, "--regid", std::to_string(group), "--clear-groups"};
}

LoopbackPartitions::LoopbackPartitions(int members) : members(members) {
  if (geteuid() != 0) {
    problem = "not root";
    return;
  }
  if (access(kNft, X_OK) != 0 || access(kSetpriv, X_OK) != 0) {
    problem = std::string(kNft) + " or " + kSetpriv + " is missing (Debian nftables, util-linux)";
    return;
  }
  // For member 0 this yields "meta skgid 61000 ct state new ct mark set 16; ". Matching on state
  // new leaves the mark with the side that opened the connection, since replies belong to an
  // established one.
  std::string marks;
  for (int index = 0; index < members; ++index) {
    marks += "meta skgid " + std::to_string(MemberGroup(index)) + " ct state new ct mark set " +
             std::to_string(MemberMark(index)) + "; ";
  }
  marks += "meta skgid " + std::to_string(kBrokerGroup) + " ct state new ct mark set " +
           std::to_string(kBrokerMark) + "; ";
  // The chain cut must exist before output can jump to it. The && stops at the first failure, so
  // problem keeps that command's message.
  Nft(std::string("add table ") + kTable) &&
      Nft(std::string("add chain ") + kTable + " cut") &&
      Nft(std::string("add chain ") + kTable + " output { type filter hook output priority 0; " +
          marks + "jump cut; }");
}

LoopbackPartitions::~LoopbackPartitions() {
  if (problem.empty()) Nft(std::string("delete table ") + kTable);
}

bool LoopbackPartitions::Nft(const std::string& command) {
  const RunResult result = RunProgram(kNft, {command});
  // An empty status means nft outlasted RunProgram's limit, which counts as failure too.
  if (result.status && result.status->code == 0) return true;
  problem = "nft " + command + ": " + result.err;
  return false;
}

void LoopbackPartitions::CutFromPeers(int index, const std::vector<int>& peerPorts) {
  const std::string group = std::to_string(MemberGroup(index));
  const std::string own = std::to_string(peerPorts.at(index));
  std::vector<int> others;
  std::vector<int> otherGroups;
  for (int peer = 0; peer < members; ++peer) {
    if (peer == index) continue;
    others.push_back(peerPorts.at(peer));
    otherGroups.push_back(MemberGroup(peer));
  }
  const std::string rule = std::string("add rule ") + kTable + " cut ";
  // Its packets to them and on connections they opened; theirs to it and on
  // connections it opened.
  Nft(rule + "meta skgid " + group + " tcp dport " + Set(others) + " drop");
  // Replies on connections the peers opened leave from the member's own listening port, so the
  // source port identifies them.
  Nft(rule + "meta skgid " + group + " tcp sport " + own + " drop");
  Nft(rule + "meta skgid " + Set(otherGroups) + " tcp dport " + own + " drop");
  // On connections the member opened, peers reply to a port chosen by the system, which no rule
  // can name in advance; the mark identifies them instead.
  Nft(rule + "meta skgid " + Set(otherGroups) + " ct mark " + std::to_string(MemberMark(index)) +
      " drop");
}

void LoopbackPartitions::CutFromBrokers(int index, int clientPort) {
  const std::string rule = std::string("add rule ") + kTable + " cut ";
  const std::string port = std::to_string(clientPort);
  Nft(rule + "meta skgid " + std::to_string(kBrokerGroup) + " tcp dport " + port + " drop");
  // The mark limits this to connections brokers opened, so the member's replies to other clients
  // of the same port still pass.
  Nft(rule + "meta skgid " + std::to_string(MemberGroup(index)) + " tcp sport " + port +
      " ct mark " + std::to_string(kBrokerMark) + " drop");
}

void LoopbackPartitions::Heal() { Nft(std::string("flush chain ") + kTable + " cut"); }

}  // namespace ovra::testing
