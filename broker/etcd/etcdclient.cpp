/*
 * Wraps the etcd gRPC services in blocking calls that throw RegistryError on failure. Each
 * endpoint has a channel of its own, and `current` says which one serves: Pick reads it and may
 * move it to a connected member, Failed moves it on after an error. A unary call goes through
 * Unary, which makes one attempt under a deadline, so repeating it is up to the caller. Watch
 * opens a long-lived stream without a deadline, whose reader reports its end through MoveOn.
 */
#include "broker/etcd/etcdclient.h"

#include <grpcpp/grpcpp.h>

#include <stdexcept>

#include "broker/registry.h"
#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace ovra::brokermodule {

// The three stubs share the one channel, so its state as Pick reads it holds for each service.
struct EtcdClient::Member {
  std::string endpoint;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
};

namespace {

std::string Reason(const std::string& endpoint, const grpc::Status& status) {
  return "etcd at " + endpoint + ": " + status.error_message() + " (gRPC status " +
         std::to_string(static_cast<int>(status.error_code())) + ")";
}

class GrpcWatchStream final : public EtcdClient::WatchStream {
 public:
  explicit GrpcWatchStream(const std::string& endpoint) : endpoint(endpoint) {}
  // Blocks until a response comes; false means the stream is over, and Finish then tells why.
  bool Read(etcdserverpb::WatchResponse& response) override { return stream->Read(&response); }
  bool RequestProgress() override {
    etcdserverpb::WatchRequest request;
    request.mutable_progress_request();
    return stream->Write(request);
  }
  // May be called from another thread, and makes a blocked Read return false.
  void Cancel() override { context.TryCancel(); }
  const std::string& Endpoint() const override { return endpoint; }
  // Call it once Read or Write has returned false, as it waits for the stream to end. An OK status
  // is still an end of the watch and gets a reason too.
  std::string Finish() override {
    const grpc::Status status = stream->Finish();
    return status.ok() ? "etcd at " + endpoint + " ended the watch" : Reason(endpoint, status);
  }

  const std::string endpoint;
  // Declared before `stream`, so it is destroyed after the stream that uses it.
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>>
      stream;
};

}  // namespace

// Defined here, where Member is complete, as deleting the members needs.
EtcdClient::~EtcdClient() = default;

EtcdClient::EtcdClient(const std::vector<std::string>& endpoints,
                       std::chrono::milliseconds timeout)
    : timeout(timeout) {
  // The index is taken modulo members.size() elsewhere, which must not be zero.
  if (endpoints.empty()) throw std::invalid_argument("EtcdClient needs an endpoint");
  for (const std::string& endpoint : endpoints) {
    grpc::ChannelArguments arguments;
    // Reconnect soon after a member comes back; gRPC's default waits up to
    // 2 min. A connection attempt still gets a few seconds: a member that is
    // starting accepts before it answers.
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 5000);
    // etcd closes a connection that pings more often than every 5 s by
    // default; a ping unanswered for 3 s fails the connection.
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10'000);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
    // Pings an idle connection as well, so that a dead member shows in the channel state before a
    // call needs it.
    arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // Creating a channel does not connect, so construction succeeds while the cluster is down.
    auto channel = grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), arguments);
    members.push_back(std::make_unique<Member>(
        Member{endpoint, channel, etcdserverpb::KV::NewStub(channel),
               etcdserverpb::Lease::NewStub(channel), etcdserverpb::Watch::NewStub(channel)}));
  }
}

void EtcdClient::Failed(size_t index, int status) {
  // Errors of the request itself stay with this member; the others say the
  // member cannot serve now.
  const auto code = static_cast<grpc::StatusCode>(status);
  if (code == grpc::StatusCode::INVALID_ARGUMENT || code == grpc::StatusCode::OUT_OF_RANGE ||
      code == grpc::StatusCode::NOT_FOUND) {
    return;
  }
  // Moves on only if `current` is still the index that failed. When two calls fail at index 4, the
  // first sets 5 and the second finds 5 and leaves it, so no member is skipped.
  size_t expected = index;
  current.compare_exchange_strong(expected, index + 1, std::memory_order_relaxed);
}

// Prefers the current member unless its channel is failing or connecting; an idle one is kept, as
// the call itself connects it. With three members and index 4 (member 1) failing, step 1 looks at
// member 2 and step 2 at member 0; if just the latter is ready, `current` becomes 6. The index
// grows without wrapping, so that Failed can tell an old choice from a new one.
size_t EtcdClient::Pick() {
  const size_t index = current.load(std::memory_order_relaxed);
  const grpc_connectivity_state state = members[index % members.size()]->channel->GetState(false);
  if (state != GRPC_CHANNEL_TRANSIENT_FAILURE && state != GRPC_CHANNEL_CONNECTING) return index;
  for (size_t step = 1; step < members.size(); ++step) {
    if (members[(index + step) % members.size()]->channel->GetState(false) == GRPC_CHANNEL_READY) {
      size_t expected = index;
      current.compare_exchange_strong(expected, index + step, std::memory_order_relaxed);
      return index + step;
    }
  }
  // No other member is ready, so the call goes to the current one and its own status decides.
  return index;
}

template <class Call>
void EtcdClient::Unary(const char* what, Call&& call) {
  const size_t index = Pick();
  const Member& member = *members[index % members.size()];
  grpc::ClientContext context;
  // Bounds the call, but a deadline that passes does not tell whether etcd carried out a write.
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  const grpc::Status status = call(member, context);
  if (status.ok()) return;
  Failed(index, status.error_code());
  throw RegistryError(std::string(what) + " failed: " + Reason(member.endpoint, status));
}

etcdserverpb::RangeResponse EtcdClient::Range(const etcdserverpb::RangeRequest& request) {
  etcdserverpb::RangeResponse response;
  Unary("Range", [&](const Member& member, grpc::ClientContext& context) {
    return member.kv->Range(&context, request, &response);
  });
  return response;
}

// Reads the prefix page by page and returns the revision that the pages share. A failure throws
// after `onKv` may have seen some pages, so the caller must be able to discard a partial read.
int64_t EtcdClient::RangeAll(const std::string& prefix, int64_t pageSize,
                             const std::function<void(const mvccpb::KeyValue&)>& onKv) {
  etcdserverpb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(RangeEnd(prefix));
  request.set_limit(pageSize);
  int64_t revision = 0;
  for (bool more = true; more;) {
    const etcdserverpb::RangeResponse page = Range(request);
    if (revision == 0) {
      revision = page.header().revision();
      request.set_revision(revision);  // later pages read the same state
    }
    for (const mvccpb::KeyValue& kv : page.kvs()) onKv(kv);
    // The second test keeps an empty page from looping for ever or being indexed at -1.
    more = page.more() && page.kvs_size() > 0;
    // The last key plus a zero byte is the smallest key after it, so the next page neither repeats
    // nor skips one.
    if (more) request.set_key(page.kvs(page.kvs_size() - 1).key() + '\0');
  }
  return revision;
}

// A transaction whose comparisons fail is no error here: the response says which branch ran.
etcdserverpb::TxnResponse EtcdClient::Txn(const etcdserverpb::TxnRequest& request) {
  etcdserverpb::TxnResponse response;
  Unary("Txn", [&](const Member& member, grpc::ClientContext& context) {
    return member.kv->Txn(&context, request, &response);
  });
  return response;
}

// The id is left unset, so etcd chooses it.
int64_t EtcdClient::GrantLease(int64_t ttlSeconds) {
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(ttlSeconds);
  etcdserverpb::LeaseGrantResponse response;
  Unary("LeaseGrant", [&](const Member& member, grpc::ClientContext& context) {
    return member.lease->LeaseGrant(&context, request, &response);
  });
  if (!response.error().empty()) throw RegistryError("LeaseGrant failed: " + response.error());
  return response.id();
}

bool EtcdClient::LeaseExists(int64_t id) {
  etcdserverpb::LeaseTimeToLiveRequest request;
  request.set_id(id);
  etcdserverpb::LeaseTimeToLiveResponse response;
  Unary("LeaseTimeToLive", [&](const Member& member, grpc::ClientContext& context) {
    return member.lease->LeaseTimeToLive(&context, request, &response);
  });
  // etcd answers for an unknown or expired lease with a TTL of -1 rather than an error.
  return response.ttl() > 0;
}

void EtcdClient::Compact(int64_t revision) {
  etcdserverpb::CompactionRequest request;
  request.set_revision(revision);
  etcdserverpb::CompactionResponse response;
  Unary("Compact", [&](const Member& member, grpc::ClientContext& context) {
    return member.kv->Compact(&context, request, &response);
  });
}

int64_t EtcdClient::KeepAlive(int64_t id) {
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(id);
  etcdserverpb::LeaseKeepAliveResponse response;
  Unary("LeaseKeepAlive", [&](const Member& member, grpc::ClientContext& context) {
    auto stream = member.lease->LeaseKeepAlive(&context);
    // One beat on a stream of its own. Closing the writing side lets the server end the stream;
    // after a failed Write or Read, Finish gives the status.
    if (stream->Write(request) && stream->Read(&response)) stream->WritesDone();
    return stream->Finish();
  });
  // Zero or less means that the lease is gone.
  return response.ttl();
}

std::unique_ptr<EtcdClient::WatchStream> EtcdClient::Watch(
    const etcdserverpb::WatchCreateRequest& create) {
  const size_t index = Pick();
  const Member& member = *members[index % members.size()];
  auto watch = std::make_unique<GrpcWatchStream>(member.endpoint);
  // Remembered so that MoveOn blames the member this stream was opened on, not the one current by
  // then.
  watch->member = index;
  // Asks etcd to end the stream when its member loses the leader, instead of leaving the watch
  // silent.
  watch->context.AddMetadata("hasleader", "true");
  watch->stream = member.watch->Watch(&watch->context);
  etcdserverpb::WatchRequest request;
  *request.mutable_create_request() = create;
  if (!watch->stream->Write(request)) {
    const std::string reason = watch->Finish();
    Failed(index, grpc::StatusCode::UNAVAILABLE);
    throw RegistryError("Watch failed: " + reason);
  }
  return watch;
}

// Gives the first key after those starting with `prefix` by raising its last byte: "ab" gives
// "ac". A 0xff byte cannot be raised and is dropped first, so "a" followed by 0xff gives "b".
std::string RangeEnd(std::string prefix) {
  while (!prefix.empty()) {
    if (static_cast<unsigned char>(prefix.back()) != 0xff) {
      prefix.back() = static_cast<char>(prefix.back() + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');  // every key
}

void EtcdClient::MoveOn(const WatchStream& stream) {
  Failed(stream.member, grpc::StatusCode::UNAVAILABLE);
}

}  // namespace ovra::brokermodule
