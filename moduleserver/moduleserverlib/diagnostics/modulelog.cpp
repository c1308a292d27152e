/*
 * Puts the calling thread's id in front of a line and sends it to standard output, the stored
 * Logger or both. Log copies both settings under the lock and writes after releasing it, so slow
 * output does not block other threads there.
 */
#include "moduleserverlib/diagnostics/modulelog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace ovra::moduleserverlib {

namespace {

const std::string& ThreadPrefix() {
  // Being thread_local, the prefix costs one system call per thread, not one per line.
  thread_local const std::string prefix = [] {
    char text[32];
    std::snprintf(text, sizeof text, "[%lx] ", static_cast<long>(syscall(SYS_gettid)));
    return std::string(text);
  }();
  return prefix;
}

}  // namespace

ModuleLog& ModuleLog::Instance() {
  static ModuleLog instance;
  return instance;
}

void ModuleLog::Initialize(std::shared_ptr<Logger> newLogger, bool newLogToConsole) {
  Lock<Mutex> guard(lock);
  // The test is on the stored logger, so after a call with a null one the next call still takes
  // effect.
  if (logger) return;
  logger = std::move(newLogger);
  logToConsole = newLogToConsole;
  if (logToConsole) std::cout << "logging to console" << std::flush;
}

std::shared_ptr<Logger> ModuleLog::GetLogger() {
  Lock<Mutex> guard(lock);
  return logger;
}

void ModuleLog::Log(int severity, const std::string& text) {
  if (text.empty()) return;
  std::shared_ptr<Logger> target;
  bool console;
  {
    Lock<Mutex> guard(lock);
    target = logger;
    console = logToConsole;
  }
  // The prefix is part of the text that the Logger's filters search.
  const std::string line = ThreadPrefix() + text;
  if (console) std::cout << line << std::endl;
  if (target) target->Log(severity, line);
}

}  // namespace ovra::moduleserverlib
