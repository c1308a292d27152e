// RegistrationKeeper: keeps the module registered at the broker while the
// host serves. Its thread registers the module, then checks every interval
// with GetInfo that the broker still has the module's record and registers
// again when it has not (a restarted broker starts empty). When another host
// holds the name, the keeper warns once per holder and leaves its record, so
// that two hosts of one name do not overwrite each other, as long as that
// host is alive: at each check the keeper connects to the holder's address,
// and after kSilentChecks checks in a row without a connection it registers
// again, saying why. Told to renew, it registers again at every check that
// finds its own record (a broker that expires records keeps only renewed
// ones). Given several brokers, it keeps
// the registration at the one in use, the first listed to begin with, and
// moves on to the next listed (round and round) when that one does not
// answer. A broker that cannot be reached is logged; after a whole round of
// them, they are tried again with growing pauses (up to the check interval).
// Stop() ends the thread and unregisters the module at the broker in use.
// Its pauses go by `clock`, which outlives it. Start and Stop are called from
// one thread; the rest runs on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "client/address.h"
#include "host/app/registrationcheck.h"
#include "moduleserver_types.h"
#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/sync/clock.h"

namespace ovra::host {

class RegistrationKeeper {
 public:
  // Checks in a row at which the holder of the name did not answer before
  // the keeper takes the name back.
  static constexpr int kSilentChecks = 3;

  // `brokers` must not be empty (else std::invalid_argument).
  RegistrationKeeper(std::vector<client::Address> brokers, const ModuleConnectionInfo& own,
                     std::shared_ptr<moduleserverlib::Logger> log,
                     std::chrono::milliseconds checkInterval, bool renew = false,
                     const moduleserverlib::Clock& clock = moduleserverlib::Clock::Steady());
  ~RegistrationKeeper();  // stops, as Stop()
  RegistrationKeeper(const RegistrationKeeper&) = delete;
  RegistrationKeeper& operator=(const RegistrationKeeper&) = delete;

  void Start();

  // Ends the thread, then sends Unregister once (bounded by the socket
  // time-outs); a failure is logged.
  void Stop();

 private:
  void Run(std::stop_token stop);
  // One step at the broker in use: register when needed, else check (and
  // renew). True when the broker answered; else the next broker is in use.
  bool KeepRegistered(bool& registered);
  // What to do after GetInfo answered `found`; logs a missing record and a
  // new holder of the name.
  RegistrationStep CheckRecord(const ModuleConnectionInfo& found);
  // kLeave while the other host holding the name answers; kRegister once it
  // has not for kSilentChecks checks.
  RegistrationStep LeaveOrTakeBack(const ModuleConnectionInfo& found);
  // Logs that the broker in use did not answer and moves on to the next.
  void BrokerFailed(const std::exception& failure);
  // Waits up to `pause`; false when Stop() came first.
  bool Pause(std::chrono::milliseconds pause, std::stop_token stop) const;

  const std::vector<client::Address> brokers;
  const ModuleConnectionInfo own;
  const std::shared_ptr<moduleserverlib::Logger> log;
  const std::chrono::milliseconds checkInterval;
  const bool renew;
  const moduleserverlib::Clock& clock;

  ModuleConnectionInfo holder;  // the other host last warned about; the thread's own
  int silentChecks = 0;         // checks in a row at which `holder` did not answer; the thread's own
  size_t current = 0;  // the broker in use; the thread's own, read by Stop() after the join
  std::atomic<bool> everRegistered{false};  // written by the thread, read by Stop()
  std::jthread thread;
};

}  // namespace ovra::host
