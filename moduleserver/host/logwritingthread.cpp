#include "host/logwritingthread.h"

#include <chrono>

namespace ovra::host {

namespace {
// How long one wait for lines lasts; bounds how late Stop() is noticed.
constexpr std::chrono::milliseconds kWait(100);
}  // namespace

LogWritingThread::LogWritingThread(std::shared_ptr<moduleserverlib::LogWriter> writer,
                                   std::shared_ptr<LogSink> sink)
    : writer(std::move(writer)), sink(std::move(sink)), thread(&LogWritingThread::Run, this) {}

LogWritingThread::~LogWritingThread() { Stop(); }

void LogWritingThread::Stop() {
  if (!thread.joinable()) return;
  stopping = true;
  thread.join();
  sink->Write(writer->Take());
}

void LogWritingThread::Run() {
  while (!stopping) sink->Write(writer->WaitAndTake(kWait));
}

}  // namespace ovra::host
