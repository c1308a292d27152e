/*
 * Keeps one list entry per served connection and decides which of them must go. Add hands out a
 * list iterator as the handle; the Mark calls then move the entry through its phases, Retire must
 * come before the descriptor is closed, and Remove comes last because it ends the handle. Shutting
 * down flags the entry and wakes its blocked thread, but the entry stays in the list until Remove.
 * The lock guards the list and the reasons, while phases change through atomics, so their order of
 * writes matters.
 */
#include "host/server/connectiontable.h"

#include <sys/socket.h>

#include <algorithm>

namespace ovra::host {

ConnectionTable::ConnectionTable(int maxConnections, int maxPerPeer)
    : maxConnections(maxConnections), maxPerPeer(maxPerPeer) {}

// With a cap of 2 and two idle entries since 10 and 20, the one since 10 is shut down and the
// answer is true at once, without waiting for it to leave: flagged entries are skipped in the
// count.
bool ConnectionTable::MakeRoomForPeer(const std::string& peer) {
  moduleserverlib::Lock guard(lock);
  int held = 0;
  Handle oldest = entries.end();
  for (Handle it = entries.begin(); it != entries.end(); ++it) {
    if (it->shutDown || it->peer != peer) continue;
    ++held;
    if (it->idle && (oldest == entries.end() || it->since < oldest->since)) oldest = it;
  }
  if (held < maxPerPeer) return true;
  if (oldest == entries.end()) return false;
  ShutDown(*oldest, CloseReason::kAddressCap, maxPerPeer);
  return true;
}

bool ConnectionTable::WaitForRoom(const std::atomic<bool>& stopping, bool makeRoom) {
  // Counted before the first look at the entries, so that a connection
  // turning idle after that look sees a waiter to wake.
  ++waitingForRoom;
  // Takes the waiter off the count on every way out.
  struct Leave {
    std::atomic<int>& waiting;
    ~Leave() { --waiting; }
  } leave{waitingForRoom};
  moduleserverlib::Lock guard(lock);
  while (!stopping && Counted() >= maxConnections) {
    const Handle oldest = OldestIdle();
    if (oldest != entries.end()) {
      // The flagged entry no longer counts, so there is room without waiting for its removal.
      // Without `makeRoom` nothing is freed, and true may be returned with the table still at its
      // cap.
      if (makeRoom) ShutDown(*oldest, CloseReason::kConnectionCap, maxConnections);
      break;
    }
    changed.wait(guard);
  }
  return !stopping;
}

ConnectionTable::Handle ConnectionTable::Add(
    int fd, const std::string& peer, std::function<uint64_t()> messagesRead,
    std::shared_ptr<const moduleserverlib::PendingBytes::Account> account) {
  moduleserverlib::Lock guard(lock);
  // Built in place, since an Entry with atomics cannot be copied. List iterators survive the
  // insertion and removal of other entries, so the handle can be kept.
  const Handle entry = entries.emplace(entries.end());
  entry->fd = fd;
  entry->peer = peer;
  entry->messagesRead = std::move(messagesRead);
  entry->account = std::move(account);
  entry->since = Clock::now().time_since_epoch().count();
  return entry;
}

void ConnectionTable::Retire(Handle handle) {
  moduleserverlib::Lock guard(lock);
  // ShutDown skips a negative descriptor; the lock lets one already under way finish first.
  handle->fd = -1;
}

void ConnectionTable::Remove(Handle handle) {
  // Notified under the lock: once the last entry is gone, the stop that
  // waited for it may destroy the table, so nothing may touch it after.
  moduleserverlib::Lock guard(lock);
  entries.erase(handle);
  ++removed;
  changed.notify_all();
}

void ConnectionTable::MarkIdle(Handle handle) {
  // Set before `idle`, or the entry could look idle since its previous phase began and be picked
  // as the oldest.
  handle->since = Clock::now().time_since_epoch().count();
  handle->receiving = false;
  handle->sending = false;
  handle->idle = true;
  if (waitingForRoom == 0) return;
  // Taken so that a waiter between its look and its wait is not missed.
  { moduleserverlib::Lock guard(lock); }
  changed.notify_all();
}

void ConnectionTable::MarkReceiving(Handle handle) {
  handle->idle = false;
  handle->messagesAtStart = handle->messagesRead();
  handle->since = Clock::now().time_since_epoch().count();
  // Set last, so that ShutDownLate does not measure a message against the time the connection
  // spent idle.
  handle->receiving = true;
}

void ConnectionTable::MarkSending(Handle handle) {
  handle->receiving = false;
  handle->since = Clock::now().time_since_epoch().count();
  handle->sending = true;
}

void ConnectionTable::ShutDownLate(std::chrono::milliseconds messageDeadline,
                                   std::chrono::milliseconds sendDeadline) {
  moduleserverlib::Lock guard(lock);
  const Clock::time_point now = Clock::now();
  for (Entry& entry : entries) {
    if (entry.shutDown) continue;
    // Negative when the phase began after `now` was taken, which meets no deadline.
    const Clock::duration phase = now - Clock::time_point(Clock::duration(entry.since));
    const int64_t held = entry.account ? entry.account->Held() : 0;
    // `receiving` stays set until the reply is sent or the connection turns idle. A changed
    // message count means that the message arrived whole, so a slow call is not taken for a late
    // message.
    if (entry.receiving && messageDeadline.count() > 0 && phase >= messageDeadline &&
        entry.messagesRead() == entry.messagesAtStart) {
      ShutDown(entry, CloseReason::kMessageTimeout, held);
    } else if (entry.sending && sendDeadline.count() > 0 && phase >= sendDeadline) {
      ShutDown(entry, CloseReason::kSendTimeout, held);
    }
  }
}

void ConnectionTable::ShutDownFor(Handle handle, CloseReason reason, int64_t size) {
  moduleserverlib::Lock guard(lock);
  ShutDown(*handle, reason, size);
}

std::pair<CloseReason, int64_t> ConnectionTable::Reason(Handle handle) const {
  moduleserverlib::Lock guard(lock);
  return {handle->reason, handle->reasonSize};
}

void ConnectionTable::ShutDownIdle() {
  moduleserverlib::Lock guard(lock);
  for (Entry& entry : entries) {
    if (entry.idle) ShutDown(entry);
  }
}

void ConnectionTable::ShutDownAll() {
  moduleserverlib::Lock guard(lock);
  for (Entry& entry : entries) ShutDown(entry);
}

bool ConnectionTable::WaitUntilEmpty(std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  moduleserverlib::Lock guard(lock);
  while (!entries.empty()) {
    // The end is fixed up front, so wake-ups do not extend it. The last entry may leave just as
    // the time runs out, hence the second look.
    if (changed.wait_until(guard, end) == std::cv_status::timeout) return entries.empty();
  }
  return true;
}

// `stopping` must be set before this call. Passing through the lock ensures that a waiter which
// saw it false is already waiting when the notification comes.
void ConnectionTable::Wake() {
  { moduleserverlib::Lock guard(lock); }
  changed.notify_all();
}

uint64_t ConnectionTable::Removed() const {
  moduleserverlib::Lock guard(lock);
  return removed;
}

int ConnectionTable::Open() const {
  moduleserverlib::Lock guard(lock);
  return static_cast<int>(entries.size());
}

int ConnectionTable::Counted() const {
  return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                        [](const Entry& entry) { return !entry.shutDown; }));
}

ConnectionTable::Handle ConnectionTable::OldestIdle() {
  Handle oldest = entries.end();
  for (Handle it = entries.begin(); it != entries.end(); ++it) {
    if (it->shutDown || !it->idle) continue;
    // On a tie the entry added first stays chosen.
    if (oldest == entries.end() || it->since < oldest->since) oldest = it;
  }
  return oldest;
}

// Both directions: a thread blocked reading or writing wakes with an error.
void ConnectionTable::ShutDown(Entry& entry, CloseReason reason, int64_t size) {
  // The first reason stands; later calls change nothing.
  if (entry.shutDown) return;
  entry.shutDown = true;
  entry.reason = reason;
  entry.reasonSize = size;
  if (entry.fd >= 0) shutdown(entry.fd, SHUT_RDWR);
}

}  // namespace ovra::host
