/*
 * Records what etcd commits under a prefix and asks members about leader, term and leases. The
 * follower thread loops in Follow: it opens a watch just after the last revision seen, hands each
 * response to Record, and opens another when the stream ends. The revision in seen links the
 * parts: it is where a new watch resumes and what CatchUp waits for. The lock guards what the
 * thread shares with callers, including the pointer through which the destructor interrupts a
 * blocked read.
 */
#include "support/etcdhistory.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <optional>

#include "broker/etcd/recordvalue.h"
#include "broker/registry.h"
#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "support/eventually.h"

namespace ovra::testing {

namespace {

using std::chrono::milliseconds;

}  // namespace

std::string DecodedValue(const std::string& name, const std::string& value) {
  const auto record = brokermodule::DecodeRecord(name, value);
  // Neither result is ever empty, so a put is not mistaken for a deletion, which Record stores as
  // an empty value.
  if (!record) return "(undecodable, " + std::to_string(value.size()) + " bytes)";
  return record->host + ":" + std::to_string(record->port);
}

std::string PrefixEnd(std::string prefix) {
  // For example "a/" gives "a0", since '0' follows '/' in ASCII: the range from "a/" up to but
  // excluding "a0" holds exactly the keys starting with "a/".
  prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

EtcdHistory::EtcdHistory(const std::vector<std::string>& endpoints, std::string watched,
                         std::string records)
    : watched(std::move(watched)),
      records(std::move(records)),
      client(endpoints, milliseconds(1000)),
      follower([this] { Follow(); }) {}

EtcdHistory::~EtcdHistory() {
  // Set before the lock is taken: either the stream is already published and is cancelled here, or
  // Follow publishes it later, sees stopping and cancels it itself. Otherwise the join could wait
  // on a read that never ends.
  stopping = true;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (stream != nullptr) stream->Cancel();
  }
  follower.join();
}

void EtcdHistory::Follow() {
  while (!stopping) {
    etcdserverpb::WatchCreateRequest create;
    create.set_key(watched);
    create.set_range_end(PrefixEnd(watched));
    {
      std::lock_guard<std::mutex> guard(lock);
      // Starts at revision 1 the first time, as seen is 0.
      create.set_start_revision(seen + 1);
    }
    std::unique_ptr<brokermodule::EtcdClient::WatchStream> watch;
    try {
      watch = client.Watch(create);
    } catch (const brokermodule::RegistryError&) {
      std::this_thread::sleep_for(milliseconds(100));
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      stream = watch.get();
      if (stopping) stream->Cancel();
    }
    etcdserverpb::WatchResponse response;
    while (watch->Read(response)) {
      if (response.compact_revision() > 0) {
        std::lock_guard<std::mutex> guard(lock);
        problem = "etcd compacted the history to revision " +
                  std::to_string(response.compact_revision()) + " before the watch read it";
        // Makes the next watch start at the compacted revision, the oldest one etcd still serves:
        // compacted at 50, seen becomes 49 and the watch starts at 50. Without this, each new
        // watch would fail the same way.
        seen = response.compact_revision() - 1;
        break;
      }
      Record(response);
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      // Withdrawn under the lock before watch is destroyed, so that the destructor cannot cancel a
      // stream that no longer exists.
      stream = nullptr;
    }
    watch->Cancel();
    watch->Finish();
    // A member that ended the stream may be down: a unary call moves the
    // client on to the next one when it is.
    try {
      etcdserverpb::RangeRequest probe;
      probe.set_key(watched);
      probe.set_count_only(true);
      client.Range(probe);
    } catch (const brokermodule::RegistryError&) {
    }
  }
}

void EtcdHistory::Record(const etcdserverpb::WatchResponse& response) {
  std::lock_guard<std::mutex> guard(lock);
  // The events of one revision (a transaction) share it; a stream started
  // again from seen + 1 repeats none.
  const int64_t before = seen;
  // Compared with the value from before the response, not with seen: if that was 7 and two events
  // carry revision 8, both are kept, though the first already raised seen to 8.
  for (const mvccpb::Event& event : response.events()) {
    const int64_t revision = event.kv().mod_revision();
    if (revision <= before) continue;
    // Raised before the key is filtered, because CatchUp waits for a marker that need not be a
    // record.
    seen = std::max(seen, revision);
    const std::string& key = event.kv().key();
    // A marker of this recorder, or the brokers' fence (the prefix itself).
    if (key.size() <= records.size() || key.compare(0, records.size(), records) != 0) continue;
    history::Event recorded{revision, key.substr(records.size()), "", history::Clock::now()};
    if (event.type() == mvccpb::Event::PUT) recorded.value = DecodedValue(recorded.name, event.kv().value());
    events.push_back(std::move(recorded));
  }
}

bool EtcdHistory::CatchUp(milliseconds limit) {
  etcdserverpb::TxnRequest txn;
  etcdserverpb::PutRequest* put = txn.add_success()->mutable_request_put();
  put->set_key(watched + "~caught-up");
  put->set_value("1");
  int64_t marker = 0;
  if (!Eventually([&] {
        try {
          // A retry after an error may commit the marker twice; the revision of the call that
          // succeeded is the one awaited.
          marker = client.Txn(txn).header().revision();
          return true;
        } catch (const brokermodule::RegistryError&) {
          return false;
        }
      }, limit)) {
    return false;
  }
  // This second wait has the full limit again, so a call can take about twice the limit.
  return Eventually([&] {
    std::lock_guard<std::mutex> guard(lock);
    return seen >= marker;
  }, limit);
}

std::vector<history::Event> EtcdHistory::Events() const {
  std::lock_guard<std::mutex> guard(lock);
  return events;
}

std::string EtcdHistory::Problem() const {
  std::lock_guard<std::mutex> guard(lock);
  return problem;
}

namespace {

// The member's status, asked with a short deadline; nothing when it does not answer.
std::optional<etcdserverpb::StatusResponse> MemberStatus(const std::string& endpoint) {
  auto stub = etcdserverpb::Maintenance::NewStub(
      grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  // The channel connects only when the call is made, so this deadline covers connecting too.
  context.set_deadline(std::chrono::system_clock::now() + milliseconds(300));
  etcdserverpb::StatusResponse status;
  if (!stub->Status(&context, etcdserverpb::StatusRequest(), &status).ok()) return std::nullopt;
  return status;
}

}  // namespace

int EtcdLeader(const std::vector<std::string>& endpoints) {
  for (const std::string& endpoint : endpoints) {
    const std::optional<etcdserverpb::StatusResponse> status = MemberStatus(endpoint);
    // Leader 0 means that this member knows of none, as during an election; the next one is asked.
    if (!status || status->leader() == 0) continue;
    // The leader is the member whose own id is the leader's.
    for (size_t index = 0; index < endpoints.size(); ++index) {
      // Status names the leader by member id, not by address, so each endpoint is asked for its
      // own id. If the leader itself does not answer, the outer loop goes on to the next member's
      // view.
      const std::optional<etcdserverpb::StatusResponse> own = MemberStatus(endpoints[index]);
      if (own && own->header().member_id() == status->leader()) return static_cast<int>(index);
    }
  }
  return -1;
}

uint64_t EtcdTerm(const std::vector<std::string>& endpoints) {
  uint64_t term = 0;
  for (const std::string& endpoint : endpoints) {
    if (const std::optional<etcdserverpb::StatusResponse> status = MemberStatus(endpoint)) {
      // A member that is cut off can report an old term, so the highest counts: answers of 4, none
      // and 5 give 5.
      term = std::max(term, status->raftterm());
    }
  }
  return term;
}

bool EtcdRevokeLease(const std::string& endpoint, int64_t lease) {
  auto stub = etcdserverpb::Lease::NewStub(
      grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  etcdserverpb::LeaseRevokeRequest request;
  request.set_id(lease);
  etcdserverpb::LeaseRevokeResponse response;
  // etcd also answers with an error for a lease it no longer has, so false can mean that the lease
  // had already expired.
  return stub->LeaseRevoke(&context, request, &response).ok();
}

}  // namespace ovra::testing
