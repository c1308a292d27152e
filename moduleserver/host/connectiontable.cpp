/*
 * Keeps the list of served connections under one mutex and shuts sockets down to hold the limits
 * or to end serving. An entry lives from Add to Remove, with MarkReceiving and MarkIdle switching
 * its phase between; a shutdown only marks it, and it stays listed until Remove. The caps count
 * unmarked entries, whereas WaitUntilEmpty waits for the list itself to empty. A descriptor must
 * stay open until its entry is removed, or a shutdown could hit a reused number.
 */
#include "host/connectiontable.h"

#include <sys/socket.h>

#include <algorithm>

namespace ovra::host {

ConnectionTable::ConnectionTable(int maxConnections, int maxPerPeer)
    : maxConnections(maxConnections), maxPerPeer(maxPerPeer) {}

bool ConnectionTable::PeerHasRoom(const std::string& peer) {
  std::lock_guard<std::mutex> guard(lock);
  const auto held = std::count_if(entries.begin(), entries.end(), [&](const Entry& entry) {
    return !entry.shutDown && entry.peer == peer;
  });
  return held < maxPerPeer;
}

bool ConnectionTable::WaitForRoom(const std::atomic<bool>& stopping, bool makeRoom) {
  std::unique_lock<std::mutex> guard(lock);
  changed.wait(guard, [&] {
    if (stopping || Counted() < maxConnections) return true;
    const Handle oldest = OldestIdle();
    if (oldest == entries.end()) return false;
    // The mark takes the entry out of Counted at once, so the wait ends before the connection's
    // thread has left, and the list may briefly be longer than the cap.
    if (makeRoom) ShutDown(*oldest);
    return true;
  });
  return !stopping;
}

ConnectionTable::Handle ConnectionTable::Add(int fd, const std::string& peer,
                                             std::function<uint64_t()> messagesRead) {
  std::lock_guard<std::mutex> guard(lock);
  Entry entry;
  entry.fd = fd;
  entry.peer = peer;
  entry.messagesRead = std::move(messagesRead);
  entry.since = Clock::now();
  return entries.insert(entries.end(), entry);
}

void ConnectionTable::Remove(Handle handle) {
  {
    std::lock_guard<std::mutex> guard(lock);
    entries.erase(handle);
    ++removed;
  }
  changed.notify_all();
}

void ConnectionTable::MarkIdle(Handle handle) {
  {
    std::lock_guard<std::mutex> guard(lock);
    handle->idle = true;
    handle->receiving = false;
    handle->since = Clock::now();
  }
  changed.notify_all();
}

void ConnectionTable::MarkReceiving(Handle handle) {
  std::lock_guard<std::mutex> guard(lock);
  handle->idle = false;
  handle->receiving = true;
  handle->since = Clock::now();
  // messagesRead runs under the lock, here and in ShutDownLate, so it must not call into the
  // table.
  handle->messagesAtStart = handle->messagesRead();
}

int ConnectionTable::ShutDownLate(std::chrono::milliseconds deadline) {
  std::lock_guard<std::mutex> guard(lock);
  const Clock::time_point now = Clock::now();
  int late = 0;
  for (Entry& entry : entries) {
    if (entry.shutDown || !entry.receiving || now - entry.since < deadline) continue;
    // `receiving` stays set until MarkIdle, so also while a message is answered. If the count was
    // 5 at the first byte, 5 now means the message is still incomplete, and 6 that it arrived
    // whole and the connection is left alone.
    if (entry.messagesRead() != entry.messagesAtStart) continue;
    ShutDown(entry);
    ++late;
  }
  return late;
}

void ConnectionTable::ShutDownIdle() {
  std::lock_guard<std::mutex> guard(lock);
  for (Entry& entry : entries) {
    if (entry.idle) ShutDown(entry);
  }
}

void ConnectionTable::ShutDownAll() {
  std::lock_guard<std::mutex> guard(lock);
  for (Entry& entry : entries) ShutDown(entry);
}

bool ConnectionTable::WaitUntilEmpty(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, limit, [&] { return entries.empty(); });
}

// The caller must set `stopping` first. Passing through the lock waits out a WaitForRoom that has
// read the old value but does not sleep yet, and would otherwise miss the notification.
void ConnectionTable::Wake() {
  { std::lock_guard<std::mutex> guard(lock); }
  changed.notify_all();
}

uint64_t ConnectionTable::Removed() const {
  std::lock_guard<std::mutex> guard(lock);
  return removed;
}

int ConnectionTable::Counted() const {
  return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                        [](const Entry& entry) { return !entry.shutDown; }));
}

ConnectionTable::Handle ConnectionTable::OldestIdle() {
  Handle oldest = entries.end();
  for (Handle it = entries.begin(); it != entries.end(); ++it) {
    if (it->shutDown || !it->idle) continue;
    // The comparison is strict, so of two entries idle since the same moment the one added first
    // is chosen.
    if (oldest == entries.end() || it->since < oldest->since) oldest = it;
  }
  return oldest;
}

// Both directions: a thread blocked reading or writing wakes with an error.
void ConnectionTable::ShutDown(Entry& entry) {
  if (entry.shutDown) return;
  entry.shutDown = true;
  if (entry.fd >= 0) shutdown(entry.fd, SHUT_RDWR);
}

}  // namespace ovra::host
