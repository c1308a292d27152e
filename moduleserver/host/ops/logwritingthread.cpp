#include "host/ops/logwritingthread.h"

#include <chrono>

namespace ovra::host {

namespace {
// How long one wait for lines lasts; bounds how late Stop() is noticed.
constexpr std::chrono::milliseconds kWait(100);
// The pause after each batch. Lines written meanwhile wait in their threads'
// buffers without waking this thread, so a busy module pays for one wake-up
// per pause, not one per line; a full buffer ends the pause early.
constexpr std::chrono::milliseconds kBatchPause(10);
}  // namespace

LogWritingThread::LogWritingThread(std::shared_ptr<moduleserverlib::LogWriter> writer,
                                   std::shared_ptr<LogSink> sink)
    : writer(std::move(writer)), sink(std::move(sink)), thread(&LogWritingThread::Run, this) {}

LogWritingThread::~LogWritingThread() { Stop(); }

void LogWritingThread::Stop() {
  if (!thread.joinable()) return;
  stopping = true;
  thread.join();
  size_t lines = 0;
  const std::string text = writer->TakeText(&lines);
  WriteOut(text, lines);
}

void LogWritingThread::Run() {
  while (!stopping) {
    size_t lines = 0;
    const std::string text = writer->WaitAndTakeText(kWait, &lines);
    WriteOut(text, lines);
    writer->Pause(kBatchPause);
  }
}

void LogWritingThread::WriteOut(const std::string& text, size_t lines) {
  sink->Write(text, lines);
  sink->CountDropped(writer->TakeDropped());
}

}  // namespace ovra::host
