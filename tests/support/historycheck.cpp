#include "support/historycheck.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "moduleserver/diagnostics/logescape.h"

namespace ovra::testing::history {

namespace {

using moduleserverlib::EscapeForLog;

constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

// Revisions [from, to) during which a key held one value.
struct Interval {
  int64_t from;
  int64_t to;
};

std::string Shown(const std::string& value) {
  return value.empty() ? "(absent)" : EscapeForLog(value, 80);
}

// One key's events: which revisions held which value.
class Timeline {
 public:
  void Add(const Event& event) { events.push_back(&event); }

  void Seal() {
    std::sort(events.begin(), events.end(),
              [](const Event* a, const Event* b) { return a->revision < b->revision; });
    int64_t from = 0;
    std::string value;
    for (const Event* event : events) {
      intervals[value].push_back({from, event->revision});
      from = event->revision;
      value = event->value;
      if (!value.empty()) commits[value].push_back(event->revision);
    }
    intervals[value].push_back({from, kForever});
  }

  // Revisions at which `value` was put, ascending.
  const std::vector<int64_t>& CommitsOf(const std::string& value) const {
    static const std::vector<int64_t> none;
    const auto found = commits.find(value);
    return found == commits.end() ? none : found->second;
  }

  // Revisions at which `value` (empty: absence) was current.
  const std::vector<Interval>& IntervalsOf(const std::string& value) const {
    static const std::vector<Interval> none;
    const auto found = intervals.find(value);
    return found == intervals.end() ? none : found->second;
  }

  const std::vector<const Event*>& Events() const { return events; }

 private:
  std::vector<const Event*> events;
  std::unordered_map<std::string, std::vector<int64_t>> commits;
  std::unordered_map<std::string, std::vector<Interval>> intervals;
};

// Whether some revision at or after `floor` held the value.
bool ReachesFloor(const std::vector<Interval>& intervals, int64_t floor) {
  return std::any_of(intervals.begin(), intervals.end(),
                     [&](const Interval& interval) { return interval.to > floor; });
}

class Checker {
 public:
  explicit Checker(const History& history) : history(history) {
    origin = history.operations.empty() ? Time() : history.operations.front().invoked;
    for (const Operation& op : history.operations) origin = std::min(origin, op.invoked);
    for (const Event& event : history.events) timelines[event.name].Add(event);
    for (auto& [name, timeline] : timelines) timeline.Seal();
    for (const Window& window : history.windows) special.insert(window.name);
    special.insert(history.renewed.begin(), history.renewed.end());
    // When the last deletion of each name was delivered: an Unregister sent
    // before it may have made it (or found the name gone), so it committed.
    std::unordered_map<std::string, Time> lastDeletion;
    for (const Event& event : history.events) {
      Time& last = lastDeletion[event.name];
      if (event.value.empty()) last = std::max(last, event.delivered);
    }
    for (const Operation& op : history.operations) {
      if (op.kind != OpKind::Get) sentAt[{op.name, op.broker}].push_back(op.invoked);
      const bool removed = op.kind == OpKind::Unregister && lastDeletion[op.name] > op.invoked;
      if (removed || (op.kind == OpKind::Register && !Commits(op).empty())) {
        Time& last = lastCommittedSent[op.name];
        last = std::max(last, op.invoked);
      }
      if (op.kind == OpKind::Register && !Commits(op).empty()) committedCalls[op.name].push_back(&op);
      if (op.kind == OpKind::Register && !writers.count({op.name, op.value})) {
        writers[{op.name, op.value}] = &op;
      }
    }
    for (auto& [key, times] : sentAt) std::sort(times.begin(), times.end());
  }

  Result Run() {
    CheckWrites();
    CheckResurrections();
    CheckOrder();
    CheckReads();
    CheckWindows();
    for (const FinalView& view : history.finalViews) {
      for (const auto& [name, values] : view.differences) {
        Report(AnomalyKind::Diverged, "broker " + std::to_string(view.broker) + " answers " +
                                          EscapeForLog(name, 80) + " = " + Shown(values.first) +
                                          ", etcd holds " + Shown(values.second));
      }
    }
    return std::move(result);
  }

 private:
  bool Unique(const std::string& name) const { return !special.count(name); }
  const Timeline& TimelineOf(const std::string& name) const {
    static const Timeline empty = [] {
      Timeline timeline;
      timeline.Seal();
      return timeline;
    }();
    const auto found = timelines.find(name);
    return found == timelines.end() ? empty : found->second;
  }
  const std::vector<int64_t>& Commits(const Operation& op) const {
    return TimelineOf(op.name).CommitsOf(op.value);
  }
  bool AnsweredInTime(const Operation& op) const {
    return op.completed - op.invoked < history.pendingBound;
  }
  std::string Op(const Operation& op) const { return Describe(op, origin); }
  void Report(AnomalyKind kind, std::string text, std::optional<Operation> write = std::nullopt) {
    if (result.counts[kind]++ < kAnomaliesKept) {
      result.anomalies.push_back({kind, std::move(text), std::move(write)});
    }
  }

  // Every answered Register is in etcd's history, unless a later write
  // replaced it while pending at its broker, or it was superseded (answered
  // pending, or overtaken during its call by a concurrent write that
  // committed), or pending at a broker that was killed.
  void CheckWrites() {
    for (const Operation& op : history.operations) {
      if (op.kind != OpKind::Register || !op.ok || !Unique(op.name) || !Commits(op).empty()) continue;
      if (Replaced(op)) {
        ++result.excused.replaced;
      } else if ((!AnsweredInTime(op) && Superseded(op)) || Overtaken(op)) {
        ++result.excused.superseded;
      } else if (!AnsweredInTime(op) && KilledAfter(op.broker, op.completed)) {
        ++result.excused.lostAtKill;
      } else {
        Report(AnomalyKind::LostWrite, "never committed: " + Op(op), op);
      }
    }
  }

  // A later write to the name taken by the same broker while this one was
  // pending there (sent before its answer, or any time after an answer
  // given while pending) may take its place.
  bool Replaced(const Operation& write) const {
    const std::vector<Time>& sent = sentAt.at({write.name, write.broker});
    const auto later = std::upper_bound(sent.begin(), sent.end(), write.invoked);
    return later != sent.end() && (*later < write.completed || !AnsweredInTime(write));
  }

  bool Superseded(const Operation& write) const {
    const auto found = lastCommittedSent.find(write.name);
    return found != lastCommittedSent.end() && found->second > write.invoked;
  }

  // A change of the key that may have committed during this one's call: a
  // deletion (an Unregister, an expiry) delivered then, or a committed write
  // of the name from another broker whose call overlapped (or that was
  // answered pending, so it counts at its commit). The two were concurrent,
  // so this one may be ordered just before it and leave no trace.
  bool Overtaken(const Operation& write) const {
    const std::vector<const Event*>& events = TimelineOf(write.name).Events();
    if (std::any_of(events.begin(), events.end(), [&](const Event* event) {
          return event->value.empty() && event->delivered > write.invoked &&
                 event->delivered < write.completed;
        })) {
      return true;
    }
    const auto found = committedCalls.find(write.name);
    if (found == committedCalls.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](const Operation* other) {
      return other->broker != write.broker && other->invoked < write.completed &&
             (other->completed > write.invoked || !AnsweredInTime(*other));
    });
  }

  bool KilledAfter(int broker, Time time) const {
    const auto [begin, end] = history.brokerKills.equal_range(broker);
    return std::any_of(begin, end, [&](const auto& kill) { return kill.second > time; });
  }

  // Whether every change between events `from` and `to` of a timeline is a
  // deletion in a lapse of etcd's leases: an expiry at a heal, after which
  // a write still in flight may land again.
  bool ExpiredBetween(const std::vector<const Event*>& events, size_t from, size_t to) const {
    for (size_t index = from + 1; index < to; ++index) {
      if (!events[index]->value.empty() || !InLeaseLapse(events[index]->delivered)) return false;
    }
    return to > from + 1;
  }

  // A value committed twice with another change of the key in between.
  void CheckResurrections() {
    for (const auto& [name, timeline] : timelines) {
      if (!Unique(name)) continue;
      std::unordered_map<std::string, size_t> firstPut;
      const std::vector<const Event*>& events = timeline.Events();
      const Event* previous = nullptr;
      for (size_t index = 0; index < events.size(); ++index) {
        const Event* event = events[index];
        if (!event->value.empty()) {
          const auto [found, fresh] = firstPut.emplace(event->value, index);
          const auto earlier = std::make_pair(found->first, events[found->second]);
          if (!fresh && previous != nullptr && previous->value != event->value &&
              ExpiredBetween(events, found->second, index)) {
            ++result.excused.landedAfterExpiry;
          } else if (!fresh && previous != nullptr && previous->value != event->value) {
            Report(AnomalyKind::Resurrected,
                   Shown(event->value) + " committed at revision " +
                       std::to_string(earlier.second->revision) + " and again at " +
                       std::to_string(event->revision) + " over " + Shown(previous->value) +
                       " (revision " + std::to_string(previous->revision) + "); " + WriterOf(*event));
          }
        }
        previous = event;
      }
    }
  }

  std::string WriterOf(const Event& event) const {
    const auto found = writers.find({event.name, event.value});
    return found == writers.end() ? "written by no client" : "written by " + Op(*found->second);
  }

  // A write answered in time is committed before every write to its name
  // sent after the answer; a write answered at all is committed before every
  // later write to its name at the same broker.
  void CheckOrder() {
    struct Answered {
      Time completed;
      int64_t last;  // first commit
      const Operation* op;
    };
    std::map<std::string, std::vector<const Operation*>> byName;
    for (const Operation& op : history.operations) {
      if (op.kind == OpKind::Register && Unique(op.name) && !Commits(op).empty()) {
        byName[op.name].push_back(&op);
      }
    }
    for (const auto& [name, writes] : byName) {
      std::vector<Answered> inTime;
      std::map<int, std::vector<Answered>> atBroker;
      for (const Operation* op : writes) {
        if (!op->ok) continue;
        // Its first commit: one that comes again later is a resurrection,
        // reported as such.
        const Answered answered{op->completed, Commits(*op).front(), op};
        if (AnsweredInTime(*op)) inTime.push_back(answered);
        atBroker[op->broker].push_back(answered);
      }
      const auto prepare = [](std::vector<Answered>& list) {
        std::sort(list.begin(), list.end(),
                  [](const Answered& a, const Answered& b) { return a.completed < b.completed; });
        for (size_t i = 1; i < list.size(); ++i) {  // each entry: the latest commit so far
          if (list[i - 1].last > list[i].last) {
            list[i].last = list[i - 1].last;
            list[i].op = list[i - 1].op;
          }
        }
      };
      prepare(inTime);
      for (auto& [broker, list] : atBroker) prepare(list);
      for (const Operation* later : writes) {
        const int64_t first = Commits(*later).front();
        const Answered* worst = nullptr;
        for (const std::vector<Answered>* list : {&inTime, &atBroker[later->broker]}) {
          const auto end = std::lower_bound(
              list->begin(), list->end(), later->invoked,
              [](const Answered& a, Time time) { return a.completed < time; });
          if (end == list->begin()) continue;
          const Answered& latest = *(end - 1);
          if (latest.last > first && (worst == nullptr || latest.last > worst->last)) worst = &latest;
        }
        if (worst != nullptr) {
          Report(AnomalyKind::Reordered,
                 "committed at revision " + std::to_string(first) + ": " + Op(*later) +
                     "; before it was sent, this was answered, committed at revision " +
                     std::to_string(worst->last) + ": " + Op(*worst->op));
        }
      }
    }
  }

  void CheckReads() {
    // Per (name, broker): answered Registers by completion, each with the
    // latest first commit so far and the write that made it.
    struct Own {
      Time completed;
      int64_t floor;
      const Operation* op;
    };
    std::map<std::pair<std::string, int>, std::vector<Own>> own;
    std::map<std::pair<std::string, int>, std::vector<const Operation*>> takenAt;
    for (const Operation& op : history.operations) {
      if (op.kind == OpKind::Get || !Unique(op.name)) continue;
      takenAt[{op.name, op.broker}].push_back(&op);
      if (op.kind == OpKind::Register && op.ok && !Commits(op).empty()) {
        own[{op.name, op.broker}].push_back({op.completed, Commits(op).front(), &op});
      }
    }
    for (auto& [key, list] : own) {
      std::sort(list.begin(), list.end(), [](const Own& a, const Own& b) { return a.completed < b.completed; });
      for (size_t i = 1; i < list.size(); ++i) {
        if (list[i - 1].floor > list[i].floor) {
          list[i].floor = list[i - 1].floor;
          list[i].op = list[i - 1].op;
        }
      }
    }
    // Per (client, broker, name): the earliest revision the reads so far allow.
    std::map<std::tuple<int, int, std::string>, std::pair<int64_t, const Operation*>> monotonic;
    std::vector<const Operation*> reads;
    for (const Operation& op : history.operations) {
      if (op.kind == OpKind::Get && op.ok && Unique(op.name)) reads.push_back(&op);
    }
    std::sort(reads.begin(), reads.end(),
              [](const Operation* a, const Operation* b) { return a->invoked < b->invoked; });
    for (const Operation* read : reads) {
      const std::vector<Interval>& intervals = TimelineOf(read->name).IntervalsOf(read->value);
      const std::vector<const Operation*>& taken = takenAt[{read->name, read->broker}];
      if (intervals.empty()) {
        if (!PendingAt(taken, *read)) {
          Report(AnomalyKind::PhantomRead, "read a value neither committed nor taken there: " + Op(*read));
        }
        continue;
      }
      CheckOwnWrite(*read, intervals, own[{read->name, read->broker}], taken);
      // Its broker may have answered with a write still pending there: then
      // it read no revision, and a later commit of its value tells nothing.
      if (MayShowPending(taken, *read)) continue;
      auto& [floor, previous] = monotonic[{read->client, read->broker, read->name}];
      const auto reached = std::find_if(intervals.begin(), intervals.end(),
                                        [&](const Interval& interval) { return interval.to > floor; });
      if (reached == intervals.end()) {
        Report(AnomalyKind::NonMonotonicRead,
               "read older than revision " + std::to_string(floor) + ": " + Op(*read) +
                   "; the earlier read: " + Op(*previous));
        floor = intervals.back().from;
      } else {
        floor = std::max(floor, reached->from);
      }
      previous = read;
    }
  }

  // A write taken at the read's broker, with the value read (a removal for
  // absence), sent before the read was answered and maybe pending during it.
  bool MayShowPending(const std::vector<const Operation*>& taken, const Operation& read) const {
    return std::any_of(taken.begin(), taken.end(), [&](const Operation* op) {
      const bool same = op->kind == OpKind::Register ? op->value == read.value : read.value.empty();
      return same && op->invoked < read.completed &&
             (!op->ok || !AnsweredInTime(*op) || op->completed > read.invoked);
    });
  }

  // A write taken at the read's broker, with the value read, sent before
  // the read was answered.
  static bool PendingAt(const std::vector<const Operation*>& taken, const Operation& read) {
    return std::any_of(taken.begin(), taken.end(), [&](const Operation* op) {
      return op->kind == OpKind::Register && op->value == read.value && op->invoked < read.completed;
    });
  }

  template <class Own>
  void CheckOwnWrite(const Operation& read, const std::vector<Interval>& intervals,
                     const std::vector<Own>& own, const std::vector<const Operation*>& taken) {
    const auto end = std::lower_bound(own.begin(), own.end(), read.invoked,
                                      [](const Own& a, Time time) { return a.completed < time; });
    if (end == own.begin()) return;
    const Own& latest = *(end - 1);
    if (ReachesFloor(intervals, latest.floor)) return;
    // An Unregister taken there after that write may be what the read shows.
    if (read.value.empty() &&
        std::any_of(taken.begin(), taken.end(), [&](const Operation* op) {
          return op->kind == OpKind::Unregister && op->invoked > latest.op->invoked &&
                 op->invoked < read.completed;
        })) {
      return;
    }
    Report(AnomalyKind::StaleOwnWrite, "read older than revision " + std::to_string(latest.floor) +
                                           ": " + Op(read) + "; answered there before: " +
                                           Op(*latest.op));
  }

  bool InLeaseLapse(Time time) const {
    return std::any_of(history.leaseLapses.begin(), history.leaseLapses.end(),
                       [&](const auto& lapse) { return time >= lapse.first && time < lapse.second; });
  }

  void CheckWindows() {
    std::map<std::string, std::vector<const Operation*>> reads;
    for (const Operation& op : history.operations) {
      if (op.kind == OpKind::Get && op.ok && special.count(op.name)) reads[op.name].push_back(&op);
    }
    for (const Window& window : history.windows) {
      for (const Operation* read : reads[window.name]) {
        if (read->invoked < window.from || read->invoked >= window.to) continue;
        if (window.present && InLeaseLapse(read->invoked)) continue;
        if (window.present && read->value.empty()) {
          Report(AnomalyKind::RenewedAbsent, "not found (" + window.why + "): " + Op(*read));
        } else if (!window.present && !read->value.empty()) {
          Report(AnomalyKind::NotExpired, "found (" + window.why + "): " + Op(*read));
        }
      }
    }
    for (const std::string& name : history.renewed) {
      bool written = false;
      for (const Event* event : TimelineOf(name).Events()) {
        if (written && event->value.empty() && event->delivered < history.renewalsEnd &&
            !InLeaseLapse(event->delivered)) {
          Report(AnomalyKind::RenewedAbsent, "etcd deleted the renewed " + EscapeForLog(name, 80) +
                                                 " at revision " + std::to_string(event->revision));
        }
        written = written || !event->value.empty();
      }
    }
  }

  const History& history;
  Time origin;
  std::map<std::string, Timeline> timelines;
  std::set<std::string> special;
  std::map<std::pair<std::string, std::string>, const Operation*> writers;
  // When each Register and Unregister was sent, per (name, broker), ascending.
  std::map<std::pair<std::string, int>, std::vector<Time>> sentAt;
  // Per name: when the latest-sent Register that committed was sent.
  std::unordered_map<std::string, Time> lastCommittedSent;
  std::unordered_map<std::string, std::vector<const Operation*>> committedCalls;
  Result result;
};

}  // namespace

const char* KindName(AnomalyKind kind) {
  switch (kind) {
    case AnomalyKind::LostWrite: return "lost write";
    case AnomalyKind::Resurrected: return "resurrected value";
    case AnomalyKind::Reordered: return "reordered writes";
    case AnomalyKind::StaleOwnWrite: return "own write not read";
    case AnomalyKind::NonMonotonicRead: return "non-monotonic read";
    case AnomalyKind::PhantomRead: return "phantom read";
    case AnomalyKind::Diverged: return "diverged after heal";
    case AnomalyKind::NotExpired: return "not expired";
    case AnomalyKind::RenewedAbsent: return "renewed record absent";
  }
  return "?";
}

Result Check(const History& history) { return Checker(history).Run(); }

std::string Describe(const Operation& op, Time origin) {
  static constexpr const char* kKinds[] = {"Register", "Unregister", "GetInfo"};
  const auto seconds = [&](Time time) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f",
                  std::chrono::duration<double>(time - origin).count());
    return std::string(text);
  };
  std::string text = "client " + std::to_string(op.client) + " at broker " +
                     std::to_string(op.broker) + ": " + kKinds[static_cast<int>(op.kind)] + " " +
                     EscapeForLog(op.name, 80);
  if (op.kind != OpKind::Unregister) text += (op.kind == OpKind::Get ? " -> " : " = ") + Shown(op.value);
  return text + " [" + seconds(op.invoked) + " s .. " + seconds(op.completed) + " s" +
         (op.ok ? "]" : ", failed]");
}

}  // namespace ovra::testing::history
