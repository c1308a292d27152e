// ConnectionTable: the served connections of one ModuleServer and the limits
// on them. Each connection is waiting for a message (idle), receiving one, or
// being answered; the table admits a new connection only below the global
// and the per-peer-address cap, makes room when the global cap is full by
// shutting down the connection idle the longest, shuts down connections whose
// message did not arrive whole in time, and shuts connections down when the
// server stops. Shutting down a socket ends its connection's thread, which
// then leaves the table. Thread safe: one mutex guards the entries; a
// condition variable tells waiters that an entry left or became idle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "moduleserverlib/sync/mutex.h"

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
    bool shutDown = false;  // leaving: no longer counted against the caps
    std::atomic<Clock::rep> since{0};  // when the present phase began
    std::function<uint64_t()> messagesRead;  // whole messages its transport read
    std::atomic<uint64_t> messagesAtStart{0};
  };
  using Handle = std::list<Entry>::iterator;

  ConnectionTable(int maxConnections, int maxPerPeer);

  // False when the peer address already holds its share.
  bool PeerHasRoom(const std::string& peer);
  // Waits until a connection may be admitted: below the cap, or (with
  // `makeRoom`) the connection idle the longest shut down to make room, its
  // peer address then set in `madeRoomFrom` (when given); without it, an
  // idle connection that could be shut down is enough. False when
  // `stopping` turned true.
  bool WaitForRoom(const std::atomic<bool>& stopping, bool makeRoom,
                   std::optional<std::string>* madeRoomFrom = nullptr);
  Handle Add(int fd, const std::string& peer, std::function<uint64_t()> messagesRead);
  void Remove(Handle handle);

  // The connection waits for the first byte of its next message.
  void MarkIdle(Handle handle);
  // A first byte arrived.
  void MarkReceiving(Handle handle);

  // Shuts down each connection receiving for longer than `deadline` that
  // has not finished a message since; returns how many.
  int ShutDownLate(std::chrono::milliseconds deadline);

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
  void ShutDown(Entry& entry) REQUIRES(lock);

  const int maxConnections;
  const int maxPerPeer;
  mutable moduleserverlib::Mutex lock;
  std::list<Entry> entries GUARDED_BY(lock);
  uint64_t removed GUARDED_BY(lock) = 0;
  std::condition_variable_any changed;
  std::atomic<int> waitingForRoom{0};  // WaitForRoom callers, for MarkIdle
};

}  // namespace ovra::host
