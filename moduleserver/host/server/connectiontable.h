// ConnectionTable: the served connections of one ModuleServer and the limits
// on them. Each connection is waiting for a message (idle), receiving one,
// being answered, or sending its reply; the table admits a new connection
// only below the global and the per-peer-address cap, makes room when either
// is full by shutting down the connection idle the longest (of all, or of
// that address), shuts down connections whose message did not arrive whole
// or whose reply was not sent whole in time, and shuts connections down when
// the server stops. Each shutdown keeps its reason for the connection's
// thread, which then ends and leaves the table. Thread safe: one mutex
// guards the entries; a condition variable tells waiters that an entry left
// or became idle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "host/server/connectionclosures.h"
#include "moduleserver/sync/mutex.h"
#include "moduleserverlib/transport/pendingbytes.h"

namespace ovra::host {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  // The phase fields change on every message on the connection's own
  // thread without the lock (atomics), so that served calls never queue on
  // the table; the rest is set once and read under the lock.
  struct Entry {
    int fd = -1;
    std::string peer;  // numeric address
    std::atomic<bool> idle{true};
    std::atomic<bool> receiving{false};
    std::atomic<bool> sending{false};
    bool shutDown = false;  // leaving: no longer counted against the caps
    CloseReason reason = CloseReason::kNone;  // why it was shut down
    int64_t reasonSize = 0;                   // what met the limit
    std::atomic<Clock::rep> since{0};  // when the present phase began
    std::function<uint64_t()> messagesRead;  // whole messages its transport read
    std::atomic<uint64_t> messagesAtStart{0};
    std::shared_ptr<const moduleserverlib::PendingBytes::Account> account;
  };
  using Handle = std::list<Entry>::iterator;

  ConnectionTable(int maxConnections, int maxPerPeer);

  // True when the peer address has room for one more, after shutting down
  // its connection idle the longest if it held its share; false when it
  // holds its share and none of them is idle.
  bool MakeRoomForPeer(const std::string& peer);
  // Waits until a connection may be admitted: below the cap, or (with
  // `makeRoom`) the connection idle the longest shut down to make room;
  // without it, an idle connection that could be shut down is enough. False
  // when `stopping` turned true.
  bool WaitForRoom(const std::atomic<bool>& stopping, bool makeRoom);
  Handle Add(int fd, const std::string& peer, std::function<uint64_t()> messagesRead,
             std::shared_ptr<const moduleserverlib::PendingBytes::Account> account);
  // The connection is about to close its descriptor: no shutdown may reach
  // it after this, so a number reused meanwhile is never shut down.
  void Retire(Handle handle);
  void Remove(Handle handle);

  // The connection waits for the first byte of its next message.
  void MarkIdle(Handle handle);
  // A first byte arrived.
  void MarkReceiving(Handle handle);
  // Its reply is being sent.
  void MarkSending(Handle handle);

  // Shuts down each connection receiving for longer than `messageDeadline`
  // that has not finished a message since, and each sending one reply for
  // longer than `sendDeadline` (a zero deadline: none).
  void ShutDownLate(std::chrono::milliseconds messageDeadline,
                    std::chrono::milliseconds sendDeadline);
  // Shuts the connection down for `reason`, unless it is already.
  void ShutDownFor(Handle handle, CloseReason reason, int64_t size);
  // Why the connection was shut down (kNone when it was not, or for a stop),
  // and the size that met the limit.
  std::pair<CloseReason, int64_t> Reason(Handle handle) const;

  void ShutDownIdle();
  void ShutDownAll();
  // True once the table is empty; false after `limit`.
  bool WaitUntilEmpty(std::chrono::milliseconds limit);
  // Wakes WaitForRoom (for a stop).
  void Wake();
  // How many connections left the table so far.
  uint64_t Removed() const;
  // How many connections the table holds now.
  int Open() const;

 private:
  int Counted() const REQUIRES(lock);
  ConnectionTable::Handle OldestIdle() REQUIRES(lock);
  void ShutDown(Entry& entry, CloseReason reason = CloseReason::kNone, int64_t size = 0)
      REQUIRES(lock);

  const int maxConnections;
  const int maxPerPeer;
  mutable moduleserverlib::Mutex lock;
  std::list<Entry> entries GUARDED_BY(lock);
  uint64_t removed GUARDED_BY(lock) = 0;
  std::condition_variable_any changed;
  std::atomic<int> waitingForRoom{0};  // WaitForRoom callers, for MarkIdle
};

}  // namespace ovra::host
