/*
 * Keeps one shared log object that puts a thread prefix before each text and sends the line to the
 * console, to a logger or to both. Initialize publishes the logger through an atomic pointer, so
 * that Log takes no lock here.
 */
#include "moduleserver/diagnostics/modulelog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string_view>

namespace ovra::moduleserverlib {

namespace {

// "[" thread-id-in-hex "] ", made once per thread. Plain characters, so that
// a module library leaves no thread-local destructor behind.
std::string_view ThreadPrefix() {
  thread_local char text[32];
  thread_local size_t length = 0;
  // Zero means this thread has not made its prefix yet; thread id 4660 gives "[1234] ".
  if (length == 0) {
    const int written =
        std::snprintf(text, sizeof text, "[%lx] ", static_cast<long>(syscall(SYS_gettid)));
    length = written > 0 ? static_cast<size_t>(written) : 0;
  }
  return {text, length};
}

}  // namespace

ModuleLog& ModuleLog::Instance() {
  static ModuleLog instance;
  return instance;
}

void ModuleLog::Initialize(std::shared_ptr<Logger> newLogger, bool newLogToConsole) {
  Lock<Mutex> guard(lock);
  // Once set, the logger is not replaced here, so the raw pointer in `target` stays usable for
  // Log, which holds no lock.
  if (logger) return;
  logger = std::move(newLogger);
  logToConsole.store(newLogToConsole, std::memory_order_relaxed);
  // Stored after the console flag and with release order, so a thread that sees the logger also
  // sees that flag.
  target.store(logger.get(), std::memory_order_release);
  if (newLogToConsole) std::cout << "logging to console" << std::flush;
}

std::shared_ptr<Logger> ModuleLog::GetLogger() {
  Lock<Mutex> guard(lock);
  return logger;
}

void ModuleLog::Log(int severity, const std::string& text) {
  if (text.empty()) return;
  const Logger* logger = target.load(std::memory_order_acquire);
  const bool console = logToConsole.load(std::memory_order_relaxed);
  if (!logger && !console) return;
  const std::string_view prefix = ThreadPrefix();
  std::string line;
  line.reserve(prefix.size() + text.size());
  line.append(prefix).append(text);
  // The console gets the line whatever its severity; level and filters apply only inside the
  // logger.
  if (console) std::cout << line << std::endl;
  if (logger) logger->Log(severity, line);
}

}  // namespace ovra::moduleserverlib
