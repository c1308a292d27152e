#include "moduleserver/diagnostics/logwriter.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

namespace ovra::moduleserverlib {

namespace {

std::atomic<uint64_t> nextWriterId{1};

// A line's two clock readings are not one instant, so lines of threads
// written close together may show times that cross by a little; the writer
// shows the later time for both. A clock stepped back by more shows at once.
constexpr int64_t kCrossingNanoseconds = 100 * 1000 * 1000;

int64_t ShownStamp(int64_t stamp, int64_t& lastShown) {
  if (stamp < lastShown && lastShown - stamp < kCrossingNanoseconds) return lastShown;
  lastShown = stamp;
  return stamp;
}

// The line feeds inside a record (one with an error list has several).
size_t LineFeeds(std::string_view text) {
  size_t count = 0;
  for (const char* at = text.data(), *end = at + text.size();
       (at = static_cast<const char*>(std::memchr(at, '\n', end - at))) != nullptr; ++at) {
    ++count;
  }
  return count;
}

// The calling thread's buffers, one for each writer it wrote to; each is
// closed when the thread ends, so that its writer forgets it once taken.
class ThreadBuffers {
 public:
  ThreadBuffers() = default;
  ~ThreadBuffers();
  ThreadBuffers(const ThreadBuffers&) = delete;
  ThreadBuffers& operator=(const ThreadBuffers&) = delete;

  LogBuffer* Find(uint64_t writer) const {
    for (const auto& [id, buffer] : entries) {
      if (id == writer) return buffer.get();
    }
    return nullptr;
  }

  // Makes room for one more, so that Add cannot fail.
  void Reserve() { entries.reserve(entries.size() + 1); }

  // Forgets the buffers of writers that are gone on the way.
  void Add(uint64_t writer, std::shared_ptr<LogBuffer> buffer) {
    std::erase_if(entries, [](const auto& entry) { return entry.second->IsOrphaned(); });
    entries.emplace_back(writer, std::move(buffer));
  }

 private:
  std::vector<std::pair<uint64_t, std::shared_ptr<LogBuffer>>> entries;
};

// Trivially destructible, so still readable while the thread's other
// thread-local objects are destroyed (one of whose destructors may log).
thread_local bool threadEnded = false;
thread_local ThreadBuffers threadBuffers;

ThreadBuffers::~ThreadBuffers() {
  threadEnded = true;
  for (const auto& entry : entries) entry.second->Close();
}

}  // namespace

LogWriter::LogWriter(size_t threadBytes, std::chrono::milliseconds fullWait, LogClock clock,
                     LineFormat format)
    : id(nextWriterId.fetch_add(1, std::memory_order_relaxed)),
      threadBytes(threadBytes),
      fullWait(fullWait),
      clock(clock),
      format(format),
      lastShown(std::numeric_limits<int64_t>::min()) {}

LogWriter::~LogWriter() {
  Lock<Mutex> drain(drainLock);
  for (const Source& source : sources) source.buffer->Orphan();
  Lock<Mutex> join(joinLock);
  for (const auto& buffer : joined) buffer->Orphan();
}

void LogWriter::Write(std::string_view line, int severity) {
  if (threadEnded) {
    WriteFromEndedThread(line, severity);
    return;
  }
  LogBuffer& buffer = OwnBuffer();
  bool first = false;
  switch (buffer.Append(line, severity)) {
    case LogBuffer::Appended::kFirst:
      first = true;
      break;
    case LogBuffer::Appended::kQueued:
      break;
    case LogBuffer::Appended::kFull:
      Urge();
      first = buffer.AppendWhenRoom(line, severity, fullWait);
      break;
  }
  if (first && waiting.load(std::memory_order_relaxed)) Wake();
}

LogBuffer& LogWriter::OwnBuffer() {
  if (LogBuffer* buffer = threadBuffers.Find(id)) return *buffer;
  // A failed allocation leaves nothing half done: the buffer is either
  // joined and the thread's, or neither.
  auto buffer = std::make_shared<LogBuffer>(threadBytes, clock);
  threadBuffers.Reserve();
  Join(buffer);
  threadBuffers.Add(id, buffer);
  return *buffer;
}

// A thread past its thread-local buffers gets a buffer for each line.
void LogWriter::WriteFromEndedThread(std::string_view line, int severity) {
  auto buffer = std::make_shared<LogBuffer>(threadBytes, clock);
  buffer->Append(line, severity);
  buffer->Close();
  Join(std::move(buffer));
  if (waiting.load(std::memory_order_relaxed)) Wake();
}

void LogWriter::Join(std::shared_ptr<LogBuffer> buffer) {
  Lock<Mutex> join(joinLock);
  joined.push_back(std::move(buffer));
}

void LogWriter::Wake() {
  if (!waiting.exchange(false)) return;
  // Taken and let go, so that the take is either before its check of
  // `waiting` or already waiting for the signal.
  { Lock<Mutex> signalGuard(signalLock); }
  signal.notify_all();
}

void LogWriter::Urge() {
  urgent = true;
  { Lock<Mutex> signalGuard(signalLock); }
  signal.notify_all();
}

void LogWriter::Pause(std::chrono::milliseconds pause) {
  {
    Lock<Mutex> signalGuard(signalLock);
    signal.wait_for(signalGuard, pause, [this] { return urgent.load(); });
  }
  urgent = false;
}

// A take sets `waiting` before it looks at the buffers, and a writer looks
// at `waiting` after its line is in a buffer; both under the buffer's lock.
// So either the take sees the line, or the writer sees `waiting` and wakes it.
void LogWriter::WaitForLines(std::chrono::milliseconds wait) {
  waiting = true;
  if (!HasLines()) {
    Lock<Mutex> signalGuard(signalLock);
    signal.wait_for(signalGuard, wait, [this] { return !waiting.load(); });
  }
  waiting = false;
}

bool LogWriter::HasLines() {
  for (const Source& source : sources) {
    if (source.position < source.taken.size() || !source.buffer->IsEmpty()) return true;
  }
  Lock<Mutex> join(joinLock);
  return !joined.empty();
}

void LogWriter::Gather() {
  {
    Lock<Mutex> join(joinLock);
    for (auto& buffer : joined) {
      Source source;
      source.buffer = std::move(buffer);
      sources.push_back(std::move(source));
    }
    joined.clear();
  }
  for (Source& source : sources) {
    source.taken.erase(0, source.position);
    source.heldEnd -= source.position;
    source.position = 0;
    source.closed = source.buffer->TakeInto(source.taken, dropped);
  }
}

// A k-way merge of the sources by order; a source's records are in order
// already. Records past `cut` stay for the next take. Static, and
// handed the guarded members, as the lambdas it calls are out of the lock
// analysis' sight.
template <class Emit>
void LogWriter::Merge(std::vector<Source>& sources, int64_t cut, StampText& stamps,
                      int64_t& lastShown, Emit&& emit) {
  using Head = std::pair<int64_t, size_t>;  // the next record's order, its source
  std::vector<Head> heads;
  const auto push = [&](size_t index) {
    const Source& source = sources[index];
    if (source.position == source.taken.size()) return;
    const int64_t order = LogBuffer::RecordAt(source.taken, source.position).order;
    if (order > cut && source.position >= source.heldEnd) return;
    heads.emplace_back(order, index);
    std::push_heap(heads.begin(), heads.end(), std::greater<>());
  };
  for (size_t index = 0; index < sources.size(); ++index) push(index);
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), std::greater<>());
    const size_t index = heads.back().second;
    heads.pop_back();
    Source& source = sources[index];
    LogRecord record = LogBuffer::RecordAt(source.taken, source.position);
    record.stamp = ShownStamp(record.stamp, lastShown);
    emit(record, stamps);
    source.position = record.next;
    push(index);
  }
  for (Source& source : sources) source.heldEnd = source.taken.size();
}

// The buffers of ended threads, once everything they held went out.
void LogWriter::Forget() {
  std::erase_if(sources, [](const Source& source) {
    return source.closed && source.position == source.taken.size();
  });
}

void LogWriter::AppendRecord(std::string& out, const LogRecord& record, LineFormat format,
                             StampText& stamps) {
  if (format == LineFormat::kPlain) {
    stamps.Append(out, record.stamp);
    out += ' ';
    out.append(record.text);
    return;
  }
  const char priority[] = {'<', static_cast<char>('0' + record.severity), '>'};
  out.append(priority, sizeof priority);
  stamps.Append(out, record.stamp);
  out += ' ';
  // Each line of a record gets the priority, so the journal files it whole.
  std::string_view rest = record.text;
  for (size_t end; (end = rest.find('\n')) != std::string_view::npos && end + 1 < rest.size();) {
    out.append(rest.substr(0, end + 1));
    out.append(priority, sizeof priority);
    rest.remove_prefix(end + 1);
  }
  out.append(rest);
}

std::string LogWriter::TakeTextUpTo(int64_t cut, size_t* lines) {
  Gather();
  size_t bytes = 0;
  for (const Source& source : sources) bytes += source.taken.size() - source.position;
  std::string text;
  text.reserve(bytes + bytes / 4);
  size_t count = 0;
  Merge(sources, cut, stampText, lastShown, [&](const LogRecord& record, StampText& stamps) {
    AppendRecord(text, record, format, stamps);
    text += '\n';
    count += 1 + LineFeeds(record.text);
  });
  Forget();
  if (lines) *lines = count;
  return text;
}

std::deque<std::string> LogWriter::TakeUpTo(int64_t cut) {
  Gather();
  std::deque<std::string> lines;
  Merge(sources, cut, stampText, lastShown,
        [&lines, this](const LogRecord& record, StampText& stamps) {
          std::string line;
          AppendRecord(line, record, format, stamps);
          lines.push_back(std::move(line));
        });
  Forget();
  return lines;
}

std::string LogWriter::WaitAndTakeText(std::chrono::milliseconds wait, size_t* lines) {
  Lock<Mutex> drain(drainLock);
  WaitForLines(wait);
  return TakeTextUpTo(clock.order(), lines);
}

std::string LogWriter::TakeText(size_t* lines) {
  Lock<Mutex> drain(drainLock);
  return TakeTextUpTo(std::numeric_limits<int64_t>::max(), lines);
}

std::deque<std::string> LogWriter::WaitAndTake(std::chrono::milliseconds wait) {
  Lock<Mutex> drain(drainLock);
  WaitForLines(wait);
  return TakeUpTo(clock.order());
}

std::deque<std::string> LogWriter::Take() {
  Lock<Mutex> drain(drainLock);
  return TakeUpTo(std::numeric_limits<int64_t>::max());
}

uint64_t LogWriter::TakeDropped() {
  Lock<Mutex> drain(drainLock);
  return std::exchange(dropped, 0);
}

std::string LogWriter::Timestamp() {
  thread_local StampText stampText;
  std::string text;
  stampText.Append(text, StampNow());
  return text;
}

}  // namespace ovra::moduleserverlib
