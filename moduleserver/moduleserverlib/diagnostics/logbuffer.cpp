#include "moduleserver/diagnostics/logbuffer.h"

#include <algorithm>
#include <cstring>

namespace ovra::moduleserverlib {

namespace {
constexpr size_t kLengthAt = 2 * sizeof(int64_t);
constexpr size_t kSeverityAt = kLengthAt + sizeof(uint32_t);
constexpr size_t kHeaderBytes = kSeverityAt + 1;
}  // namespace

LogBuffer::Appended LogBuffer::Append(std::string_view line, int severity) {
  Lock<SpinningMutex> guard(lock);
  if (!IsFull()) return Store(line, severity) ? Appended::kFirst : Appended::kQueued;
  if (!dropping) return Appended::kFull;
  ++dropped;
  return Appended::kQueued;
}

bool LogBuffer::AppendWhenRoom(std::string_view line, int severity,
                               std::chrono::milliseconds wait) {
  Lock<SpinningMutex> guard(lock);
  const auto end = std::chrono::steady_clock::now() + wait;
  ownerWaiting = true;
  while (IsFull() && !dropping) {
    if (room.wait_until(guard, end) == std::cv_status::timeout) break;
  }
  ownerWaiting = false;
  if (IsFull()) {
    dropping = true;
    ++dropped;
    return false;
  }
  return Store(line, severity);
}

// A line that does not fit still goes into a buffer with room left, so that
// a long record is kept whole: the limit is exceeded by at most one line.
bool LogBuffer::Store(std::string_view line, int severity) {
  // Ordered under the lock: a line the writer takes later was placed after
  // the writer's previous take of this buffer began (see LogWriter). The
  // time shown is the clock's as it is, also after it was stepped back.
  const int64_t order = clock.order();
  const int64_t stamp = clock.utc();
  const bool wasEmpty = records.empty();
  const uint32_t length = static_cast<uint32_t>(line.size());
  char header[kHeaderBytes];
  std::memcpy(header, &order, sizeof order);
  std::memcpy(header + sizeof order, &stamp, sizeof stamp);
  std::memcpy(header + kLengthAt, &length, sizeof length);
  header[kSeverityAt] = static_cast<char>(std::clamp(severity, 0, 7));
  // Room first, so that a failed allocation leaves no half record behind.
  records.reserve(records.size() + kHeaderBytes + line.size());
  records.append(header, kHeaderBytes);
  records.append(line);
  return wasEmpty;
}

bool LogBuffer::TakeInto(std::string& taken, uint64_t& droppedLines) {
  Lock<SpinningMutex> guard(lock);
  if (taken.empty()) {
    // The buffers trade places, so that both keep their capacity and a busy
    // thread allocates nothing once its buffer has grown.
    taken.swap(records);
  } else {
    taken += records;
  }
  records.clear();
  droppedLines += dropped;
  dropped = 0;
  dropping = false;
  if (ownerWaiting) room.notify_all();
  return closed;
}

bool LogBuffer::IsEmpty() {
  Lock<SpinningMutex> guard(lock);
  return records.empty();
}

void LogBuffer::Close() {
  Lock<SpinningMutex> guard(lock);
  closed = true;
}

void LogBuffer::Orphan() {
  orphaned.store(true, std::memory_order_relaxed);
  Lock<SpinningMutex> guard(lock);
  std::string().swap(records);
}

LogRecord LogBuffer::RecordAt(const std::string& records, size_t offset) {
  LogRecord record{};
  uint32_t length = 0;
  const char* header = records.data() + offset;
  std::memcpy(&record.order, header, sizeof record.order);
  std::memcpy(&record.stamp, header + sizeof record.order, sizeof record.stamp);
  std::memcpy(&length, header + kLengthAt, sizeof length);
  record.severity = header[kSeverityAt];
  record.text = std::string_view(records.data() + offset + kHeaderBytes, length);
  record.next = offset + kHeaderBytes + length;
  return record;
}

}  // namespace ovra::moduleserverlib
