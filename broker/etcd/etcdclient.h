// EtcdClient: the calls an etcd-backed registry makes to an etcd v3 cluster,
// over its gRPC API. It keeps one channel per endpoint and uses one at a time;
// a call that fails as unreachable or timed out moves it on to the next, so
// the calls after it try another member; a member whose connection is
// failing is passed over while another's is up. Every channel sends keepalive pings
// (no more often than etcd's --grpc-keepalive-min-time allows), so that a
// member gone silent fails the calls and watches on it. Each unary call has
// the deadline given at construction; a failure throws RegistryError naming the endpoint
// and gRPC's reason. Thread safe: the stubs are, and the endpoint in use is
// an atomic index. gRPC's headers stay in the source file (their lock
// annotation macros clash with the framework's).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "etcd/etcdserver/etcdserverpb/rpc.pb.h"

namespace ovra::brokermodule {

class EtcdClient {
 public:
  // A watch stream on one member, opened by Watch. Read and Write are for one
  // thread; Cancel may be called from any thread and ends a blocked Read.
  class WatchStream {
   public:
    virtual ~WatchStream() = default;
    virtual bool Read(etcdserverpb::WatchResponse& response) = 0;
    // Asks the member for a progress response; may be called from another
    // thread than Read's (one at a time).
    virtual bool RequestProgress() = 0;
    virtual void Cancel() = 0;
    // Why the stream ended, once Read returned false.
    virtual std::string Finish() = 0;
    // The member's address.
    virtual const std::string& Endpoint() const = 0;

    size_t member = 0;  // the client's index of the member
  };

  // `endpoints` are HOST:PORT texts (at least one).
  EtcdClient(const std::vector<std::string>& endpoints, std::chrono::milliseconds timeout);
  ~EtcdClient();

  etcdserverpb::RangeResponse Range(const etcdserverpb::RangeRequest& request);
  // Reads every key under `prefix` at one revision, `pageSize` keys a call,
  // handing each to `onKv` in key order; the revision read.
  int64_t RangeAll(const std::string& prefix, int64_t pageSize,
                   const std::function<void(const mvccpb::KeyValue&)>& onKv);
  etcdserverpb::TxnResponse Txn(const etcdserverpb::TxnRequest& request);
  // A new lease of `ttlSeconds` (the cluster may lengthen it); its id.
  int64_t GrantLease(int64_t ttlSeconds);
  // False once the lease has expired or was revoked.
  bool LeaseExists(int64_t id);
  // Drops the cluster's history before `revision`.
  void Compact(int64_t revision);
  // Renews the lease; its time to live now in seconds, 0 once it is gone.
  int64_t KeepAlive(int64_t id);

  // Opens a watch stream on the current member and sends `create` on it.
  // The stream asks for a member with a leader: a member that loses its
  // leader ends the stream instead of leaving it silent.
  std::unique_ptr<WatchStream> Watch(const etcdserverpb::WatchCreateRequest& create);

  // The calls after it go to another member than the one `stream` is on.
  void MoveOn(const WatchStream& stream);

 private:
  struct Member;

  // The index of the member the next call goes to: the current one, unless
  // its connection is failing while another member's is up.
  size_t Pick();
  // Runs `call(member, context)`; a failed status moves on to the next
  // member and throws RegistryError.
  template <class Call>
  void Unary(const char* what, Call&& call);

  // Moves on from member `index` unless the failure was the request's own.
  void Failed(size_t index, int code);

  const std::chrono::milliseconds timeout;
  std::vector<std::unique_ptr<Member>> members;
  std::atomic<size_t> current{0};
};

// The first key after every key that starts with `prefix`: the range end
// of a request for the whole prefix.
std::string RangeEnd(std::string prefix);

}  // namespace ovra::brokermodule
