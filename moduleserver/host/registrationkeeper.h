// RegistrationKeeper: keeps the module registered at the broker while the
// host serves. Its thread registers the module, then checks every interval
// with GetInfo that the broker still has the module's record and registers
// again when it has not (a restarted broker starts empty). When another host
// holds the name, the keeper warns once per holder and leaves its record, so
// that two hosts of one name do not overwrite each other. A broker that
// cannot be reached is logged and tried again with growing pauses (up to the
// check interval). Stop() ends the thread and unregisters the module.
// Start and Stop are called from one thread; the rest runs on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/address.h"
#include "moduleserver_types.h"
#include "moduleserverlib/diagnostics/logger.h"

namespace ovra::host {

class RegistrationKeeper {
 public:
  RegistrationKeeper(const Address& broker, const ModuleConnectionInfo& own,
                     std::shared_ptr<moduleserverlib::Logger> log,
                     std::chrono::milliseconds checkInterval);
  ~RegistrationKeeper();  // stops, as Stop()
  RegistrationKeeper(const RegistrationKeeper&) = delete;
  RegistrationKeeper& operator=(const RegistrationKeeper&) = delete;

  void Start();

  // Ends the thread, then sends Unregister once (bounded by the socket
  // time-outs); a failure is logged.
  void Stop();

 private:
  void Run();
  // One step: register when needed, else check. True when the broker answered.
  bool KeepRegistered(bool& registered);
  // Whether to register again after GetInfo answered `found`; logs why.
  bool RegisterAgain(const ModuleConnectionInfo& found);
  // Waits up to `pause`; false when Stop() came first.
  bool Pause(std::chrono::milliseconds pause);

  const Address broker;
  const ModuleConnectionInfo own;
  const std::shared_ptr<moduleserverlib::Logger> log;
  const std::chrono::milliseconds checkInterval;

  std::mutex lock;  // guards stopping
  bool stopping = false;
  std::condition_variable wake;

  ModuleConnectionInfo holder;  // the other host last warned about; the thread's own
  std::atomic<bool> everRegistered{false};  // written by the thread, read by Stop()
  std::thread thread;
};

}  // namespace ovra::host
