// The history checker on small hand-made histories: each check finds the
// anomaly it is for, and a history without one passes, including the
// writes the semantics excuse (answered pending, then superseded or lost
// with a killed broker).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/historycheck.h"

namespace ovra::testing::history {
namespace {

// The base of all times in the cases. It is read once, so the offsets passed to At compare
// exactly, and Describe is given it too, which turns At(1500) back into "1.500 s".
const Time kOrigin = Clock::now();
Time At(int ms) { return kOrigin + std::chrono::milliseconds(ms); }

// The length of the call matters as much as its value: the cases treat spans of up to 100 ms as
// answered in time and spans of about 1500 ms as answered pending. With ok false the call failed,
// so the write was not promised to anyone.
Operation Reg(int broker, const std::string& value, int from, int to, bool ok = true, int client = 0) {
  return {client, broker, OpKind::Register, "n", value, ok, At(from), At(to)};
}
// A removal carries an empty value, matching the empty value of a deletion in Put and of an absent
// name in Get.
Operation Unreg(int broker, int from, int to) {
  return {0, broker, OpKind::Unregister, "n", "", true, At(from), At(to)};
}
// An empty found stands for a read that answered absent. The default client differs from that of
// the writes.
Operation Get(int broker, const std::string& found, int from, int to, int client = 1,
              const std::string& name = "n") {
  return {client, broker, OpKind::Get, name, found, true, At(from), At(to)};
}
// The delivery time defaults to the origin. Cases that depend on when a deletion arrived, relative
// to a call or a lapse, must pass it.
Event Put(int64_t revision, const std::string& value, const std::string& name = "n",
          int delivered = 0) {
  return {revision, name, value, At(delivered)};
}

// The four counts are the writes the checker must excuse, given by position after the expected
// kinds. Left out they are zero, and zero is checked as well.
struct Case {
  const char* what;
  History history;
  std::set<AnomalyKind> expected;
  size_t replaced = 0;
  size_t superseded = 0;
  size_t lostAtKill = 0;
  size_t landedAfterExpiry = 0;
};

History Of(std::vector<Operation> operations, std::vector<Event> events) {
  History history;
  history.operations = std::move(operations);
  history.events = std::move(events);
  return history;
}

// Adds a span in which "n" must be found (present) or must be absent (not present). The history is
// taken by value, so the caller's copy stays as it was.
History WithWindow(History history, bool present, int from, int to) {
  history.windows.push_back({"n", present, At(from), At(to), "test"});
  return history;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // The list of operations need not be in time order: the removal at 75 to 78 comes after the read
  // at 80 that sees its effect.
  cases.push_back({"writes read back at both brokers",
                   Of({Reg(0, "v1", 0, 10), Get(0, "v1", 20, 30), Reg(1, "v2", 40, 50),
                       Get(1, "v2", 60, 70), Get(0, "", 80, 90, 2), Unreg(0, 75, 78)},
                      {Put(2, "v1"), Put(3, "v2"), Put(4, "")}),
                   {}});
  cases.push_back({"an answered write never committed", Of({Reg(0, "v1", 0, 10)}, {}),
                   {AnomalyKind::LostWrite}});
  cases.push_back({"a write replaced while pending by a later one at its broker",
                   Of({Reg(0, "v1", 0, 10), Unreg(0, 5, 10)}, {}), {}, 1});
  // Here v1 took 1500 ms, so it was still pending when answered and the later v2 at broker 0 may
  // replace it. The next case has the same two writes, but v1 answered after 10 ms, and there its
  // missing commit is a loss.
  cases.push_back({"a write answered pending, replaced later at its broker",
                   Of({Reg(0, "v1", 0, 1500), Reg(0, "v2", 1600, 1610)}, {Put(2, "v2")}), {}, 1});
  cases.push_back({"a write answered in time, followed at its broker by another",
                   Of({Reg(0, "v1", 0, 10), Reg(0, "v2", 20, 30)}, {Put(2, "v2")}),
                   {AnomalyKind::LostWrite}});
  cases.push_back({"a write answered pending, superseded by a newer one",
                   Of({Reg(0, "v1", 0, 1500), Reg(1, "v2", 100, 110)}, {Put(2, "v2")}),
                   {}, 0, 1});
  cases.push_back({"a write answered pending, superseded by a newer removal",
                   Of({Reg(0, "v1", 0, 1500), Unreg(1, 100, 1600)}, {Put(2, "", "n", 1700)}), {},
                   0, 1});
  // The only deletion was delivered at 50, before v1 was sent at 100, so it cannot have superseded
  // v1.
  cases.push_back({"a write answered pending, then a removal, each after the last deletion",
                   Of({Reg(0, "v1", 100, 1600), Unreg(1, 200, 1700)}, {Put(2, "", "n", 50)}),
                   {AnomalyKind::LostWrite}});
  cases.push_back({"a write answered in time, overtaken during its call by a concurrent one",
                   Of({Reg(0, "v1", 0, 20), Reg(1, "v2", 5, 10)}, {Put(2, "v2")}), {}, 0, 1});
  // The calls do not overlap, but v2 was answered pending and may commit after v1 starts at 1600.
  // That is enough to excuse v1.
  cases.push_back({"a write answered in time, overtaken by one answered pending before it",
                   Of({Reg(1, "v2", 0, 1500), Reg(0, "v1", 1600, 1700)}, {Put(2, "v2")}), {}, 0,
                   1});
  cases.push_back({"a write answered in time, overtaken by a deletion delivered during its call",
                   Of({Reg(0, "v1", 0, 20)}, {Put(2, "", "n", 10)}), {}, 0, 1});
  // The counterpart of the overlapping cases: v2 ended at 5, in time, and v1 began at 10, so v2
  // cannot have overtaken it.
  cases.push_back({"a write answered in time, after another broker's committed write ended",
                   Of({Reg(1, "v2", 0, 5), Reg(0, "v1", 10, 20)}, {Put(2, "v2")}),
                   {AnomalyKind::LostWrite}});
  {
    // Broker 0 answers at 1500 and is killed at 2000, so the pending write may have gone with it.
    History history = Of({Reg(0, "v1", 0, 1500)}, {});
    history.brokerKills.emplace(0, At(2000));
    cases.push_back({"a write answered pending at a broker killed later", history, {}, 0, 0, 1});
  }
  // v1 was registered once but is committed at revisions 2 and 4, with v2 between them.
  cases.push_back({"a value committed again over a newer one",
                   Of({Reg(0, "v1", 0, 1500), Reg(1, "v2", 2000, 2010)},
                      {Put(2, "v1"), Put(3, "v2"), Put(4, "v1")}),
                   {AnomalyKind::Resurrected}});
  cases.push_back({"a write answered in time committed after one sent later",
                   Of({Reg(0, "v1", 0, 10), Reg(1, "v2", 20, 30)}, {Put(2, "v2"), Put(3, "v1")}),
                   {AnomalyKind::Reordered}});
  // With v1 pending at another broker, the commit order v2, v1 is allowed. The next case differs
  // only in that both writes go to broker 0, which must keep the order it received them in.
  cases.push_back({"a write answered pending is ordered by its commit",
                   Of({Reg(0, "v1", 0, 1500), Reg(1, "v2", 1600, 1610)}, {Put(2, "v2"), Put(3, "v1")}),
                   {}});
  cases.push_back({"writes taken by one broker commit in the order received",
                   Of({Reg(0, "v1", 0, 1500), Reg(0, "v2", 1600, 1610)}, {Put(2, "v2"), Put(3, "v1")}),
                   {AnomalyKind::Reordered}});
  cases.push_back({"a broker answers an older value than a write it answered",
                   Of({Reg(0, "v1", 0, 10), Reg(0, "v2", 20, 30), Get(0, "v1", 40, 50)},
                      {Put(2, "v1"), Put(3, "v2")}),
                   {AnomalyKind::StaleOwnWrite}});
  // An absent answer counts as older than the write, just as an earlier value does.
  cases.push_back({"a broker answers absent after a write it answered",
                   Of({Reg(0, "v1", 0, 10), Get(0, "", 40, 50)}, {Put(2, "v1")}),
                   {AnomalyKind::StaleOwnWrite}});
  cases.push_back({"a broker shows its own pending removal",
                   Of({Reg(0, "v1", 0, 10), Unreg(0, 20, 1500), Get(0, "", 40, 50)}, {Put(2, "v1")}),
                   {}});
  // The call failed after 3000 ms and nothing was committed, which is no loss. Broker 0 may show
  // the value because it took the write; the next case reads it at broker 1, where it can only be
  // a phantom.
  cases.push_back({"a broker shows its own pending write",
                   Of({Reg(0, "v1", 0, 3000, false), Get(0, "v1", 100, 110)}, {}), {}});
  cases.push_back({"another broker shows a write never committed",
                   Of({Reg(0, "v1", 0, 3000, false), Get(1, "v1", 100, 110)}, {}),
                   {AnomalyKind::PhantomRead}});
  cases.push_back({"a client reads an older value after a newer one at one broker",
                   Of({Reg(0, "v1", 0, 10), Reg(1, "v2", 20, 30), Get(2, "v2", 40, 50),
                       Get(2, "v1", 60, 70)},
                      {Put(2, "v1"), Put(3, "v2")}),
                   {AnomalyKind::NonMonotonicRead}});
  // The absent answer at 100 lies inside the removal's call at the same broker, so going from v1
  // to absent to v2 is not a step back.
  cases.push_back({"a client reads its broker's pending removal, then a newer value",
                   Of({Reg(0, "v1", 0, 10), Get(0, "v1", 20, 30), Unreg(0, 40, 1540),
                       Get(0, "", 100, 110), Reg(1, "v2", 1600, 1610), Get(0, "v2", 2000, 2010),
                       Unreg(1, 2100, 2110)},
                      {Put(2, "v1"), Put(3, "v2"), Put(4, "")}),
                   {}, 0, 0});
  {
    History history = Of({}, {});
    // No event was committed, so etcd holds nothing for "n" while broker 1 still shows a value.
    history.finalViews.push_back({1, {{"n", {"a:1", ""}}}});
    cases.push_back({"a broker differs from etcd after the heal", history, {AnomalyKind::Diverged}});
  }
  cases.push_back({"a dead writer's record found after its time to live",
                   WithWindow(Of({Get(0, "h:1", 150, 160), Get(0, "h:1", 250, 260)}, {}), false, 100, 200),
                   {AnomalyKind::NotExpired}});
  {
    // Only the read at 150 lies in the window from 100 to 200; the one at 50 comes before it.
    History history = WithWindow(Of({Get(0, "", 150, 160), Get(0, "", 50, 60)}, {}), true, 100, 200);
    cases.push_back({"a renewed record not found", history, {AnomalyKind::RenewedAbsent}});
  }
  {
    History history = Of({}, {Put(2, "h:1"), Put(3, "h:1"), Put(4, "")});
    // No window is needed here: for a renewed name the deletion at revision 4 is itself the
    // anomaly.
    history.renewed.insert("n");
    cases.push_back({"etcd deletes a renewed record", history, {AnomalyKind::RenewedAbsent}});
  }
  {
    // Only what falls inside a lapse of etcd's leases is excused.
    History history = WithWindow(Of({Get(0, "", 150, 160), Get(0, "", 190, 195)},
                                    {Put(2, "h:1", "n", 10), Put(3, "", "n", 155)}),
                                 true, 100, 200);
    history.renewed.insert("n");
    // The lapse from 140 to 170 covers the read at 150 and the deletion delivered at 155, but not
    // the read at 190.
    history.leaseLapses.push_back({At(140), At(170)});
    cases.push_back({"a renewed record gone in a lapse of etcd's leases, and after it", history,
                     {AnomalyKind::RenewedAbsent}});
    History excused = history;
    // Drops the read at 190, which must therefore stay last in the list above. What remains falls
    // inside the lapse.
    excused.operations.pop_back();
    cases.push_back({"a renewed record gone in a lapse of etcd's leases only", excused, {}});
  }
  {
    // A write in flight lands again after etcd expired it at a heal; over
    // anything else, or over a deletion outside the lapse, it is resurrected.
    History history = Of({Reg(0, "v1", 0, 1500)},
                         {Put(2, "v1", "n", 10), Put(3, "", "n", 150), Put(4, "v1", "n", 160)});
    // The deletion arrives at 150, within the lapse, and v1 lands again at 160 while its call is
    // still running until 1500.
    history.leaseLapses.push_back({At(140), At(170)});
    Case landed{"a value landing again after an expiry in a lapse", history, {}};
    landed.landedAfterExpiry = 1;
    cases.push_back(landed);
    history.leaseLapses.clear();
    cases.push_back({"a value landing again after a deletion outside a lapse", history,
                     {AnomalyKind::Resurrected}});
  }
  return cases;
}

TEST(HistoryCheck, EachCheckFindsItsAnomalyAndNothingElse) {
  for (const Case& c : Cases()) {
    const Result result = Check(c.history);
    std::set<AnomalyKind> found;
    std::string texts;
    for (const Anomaly& anomaly : result.anomalies) {
      // Kinds are gathered in a set, so a case fixes which anomalies occur and not how often. The
      // texts are shown only when the sets differ.
      found.insert(anomaly.kind);
      texts += std::string(KindName(anomaly.kind)) + ": " + anomaly.text + "\n";
    }
    EXPECT_EQ(found, c.expected) << c.what << "\n" << texts;
    EXPECT_EQ(result.excused.replaced, c.replaced) << c.what;
    EXPECT_EQ(result.excused.superseded, c.superseded) << c.what;
    EXPECT_EQ(result.excused.lostAtKill, c.lostAtKill) << c.what;
    EXPECT_EQ(result.excused.landedAfterExpiry, c.landedAfterExpiry) << c.what;
  }
}

TEST(HistoryCheck, DescribesAnOperationEscaped) {
  // The newline and the control byte must come out as visible escapes, so that a description stays
  // on one line. The hex escape in the literal ends at the colon, which is no hex digit.
  const Operation op{3, 1, OpKind::Register, "bad\nname", "h\x01:1", false, At(1500), At(2250)};
  EXPECT_EQ(Describe(op, kOrigin),
            "client 3 at broker 1: Register bad\\nname = h\\x01:1 [1.500 s .. 2.250 s, failed]");
}

}  // namespace
}  // namespace ovra::testing::history
