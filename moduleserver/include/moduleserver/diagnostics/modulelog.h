// ModuleLog: the module library's one access point to the host's module log.
// Lines get the calling thread's identifier and, when asked at initialisation,
// an echo on standard output. One instance per loaded library; thread safe.
// Before Initialize every line is dropped; Log takes no lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "moduleserver/diagnostics/logger.h"
#include "moduleserver/sync/mutex.h"

namespace ovra::moduleserverlib {

class ModuleLog {
 public:
  static ModuleLog& Instance();

  // The first call stores the logger and the console switch; later calls
  // change nothing.
  void Initialize(std::shared_ptr<Logger> logger, bool logToConsole);

  // Logs "[" thread-id-in-hex "] " + text; an empty text is ignored.
  void Log(int severity, const std::string& text);

  // The stored logger (empty before Initialize).
  std::shared_ptr<Logger> GetLogger();

 private:
  ModuleLog() = default;

  Mutex lock;  // guards logger
  std::shared_ptr<Logger> logger GUARDED_BY(lock);
  // Set by the first Initialize with a logger and never changed after it:
  // `logger` keeps the Logger alive for the instance's life. The echo switch
  // is stored first.
  std::atomic<const Logger*> target{nullptr};
  std::atomic<bool> logToConsole{false};
};

}  // namespace ovra::moduleserverlib
