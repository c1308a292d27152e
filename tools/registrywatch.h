// RegistryWatch: follows the registrations whose names start with a prefix
// at the listed brokers (BrokerAdminInterface.List and Watch), printing each
// change as a broker reports it. It keeps the view the printed lines describe:
// the listing it started from and the changes since. When a broker no longer
// has the changes after the revision watched from (a restarted broker has
// none), it lists again and prints what differs from that view. A call that
// fails moves on to the next listed broker; after a round in which none
// answered, and after a problem a broker reports, it pauses (from 100 ms,
// doubling up to 5 s) and tries again. Used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <thrift/transport/TTransportException.h>

#include "changeprinter.h"
#include "client/address.h"
#include "moduleserver_types.h"

namespace ovra::tools {

class RegistryWatch {
 public:
  // How long one Watch call waits at the broker for a change.
  static constexpr int32_t kWaitMs = 30000;

  RegistryWatch(std::vector<client::Address> brokers, std::string prefix, ChangePrinter& printer);

  // Watches for ever: from the current state (listed, not printed) or, when
  // given, from the changes after revision `after`. Throws what a broker
  // answers other than a failure of the connection (a broker that does not
  // serve Watch).
  [[noreturn]] void Run(std::optional<int64_t> after);

  // The broker of the last call.
  const client::Address& Current() const { return brokers[current]; }

 private:
  template <class Work>
  void Call(Work&& work, int callMs);
  void Failed(const apache::thrift::transport::TTransportException& failure, int callMs);
  // Tells of `problem` at the current broker and sleeps.
  void Pause(const std::string& problem);
  // Sleeps for `pause` and doubles it for the next time, up to the longest.
  void Sleep();
  void Watch();
  // Lists the names; `announce` prints what differs from the view.
  void Relist(bool announce);
  // The listing at one broker from start to end; false when it moved on to
  // another broker in between or the broker reported a problem.
  bool ListAll(std::map<std::string, ModuleConnectionInfo>& listed, int64_t& listedAt);
  void Apply(const RegistryChange& change);

  const std::vector<client::Address> brokers;
  const std::string prefix;
  ChangePrinter& printer;

  size_t current = 0;     // index in `brokers`
  size_t failures = 0;    // calls failed in a row
  size_t moves = 0;       // moves to another broker so far
  bool answered = false;  // whether any call succeeded yet
  std::chrono::milliseconds pause;  // the next one, after a round of failures or a problem

  int64_t revision = 0;
  std::map<std::string, ModuleConnectionInfo> view;
  // False while the view holds only the changes printed after --after.
  bool viewComplete = false;
};

}  // namespace ovra::tools
