/*
 * Runs a moduleserver as a child Process and finds out when it is ready. With a configured port
 * the constructor launches the host and polls that port; with port 0 the host picks one, which is
 * parsed from its captured standard output and then polled the same way. Both paths go through
 * Launch, which sets `process`, so it must run before anything that asks about the child. The log
 * is a file in a temporary directory that lives as long as the object.
 */
#include "support/hostprocess.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "support/eventually.h"

namespace ovra::testing {

namespace {

constexpr char kListening[] = "Listening on ";

// The port of the complete "Listening on HOST:PORT" line in `out`; nothing
// while there is none.
std::optional<int> ListeningPort(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (lines.eof()) break;  // not ended by a newline: still being written
    if (line.rfind(kListening, 0) != 0) continue;
    // The last colon separates the port even when the host part has colons: "[::1]:8080" gives
    // 8080.
    const size_t colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    const long port = std::strtol(line.c_str() + colon + 1, &end, 10);
    // Digits must run to the end of the line, so "8080x" is rejected; an empty port parses as 0
    // and fails the range check.
    if (*end == '\0' && port > 0 && port <= 65535) return static_cast<int>(port);
  }
  return std::nullopt;
}

}  // namespace

HostProcess::HostProcess(const std::string& moduleserver, HostSettings settings)
    : directory(MakeTempDirectory()), logFile(directory + "/host.log") {
  if (settings.port) {
    port = settings.port;
    Launch(moduleserver, settings, port);
    if (!process->WaitForPort(port)) {
      throw std::runtime_error("moduleserver did not listen on 127.0.0.1:" +
                               std::to_string(port) + ": " + process->Stderr());
    }
    return;
  }
  StartOnOwnPort(moduleserver, settings);
}

HostProcess::~HostProcess() {
  // The child is killed and reaped first, so it no longer writes to its log when the directory
  // goes.
  process.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

std::vector<std::string> HostProcess::Arguments(const HostSettings& settings,
                                                int listenPort) const {
  std::vector<std::string> arguments = {"--name", settings.name, "--listen",
                                        "127.0.0.1:" + std::to_string(listenPort),
                                        "--log-file", logFile};
  if (settings.brokerPort) {
    arguments.push_back("--broker");
    arguments.push_back("127.0.0.1:" + std::to_string(*settings.brokerPort));
  }
  arguments.insert(arguments.end(), settings.arguments.begin(), settings.arguments.end());
  return arguments;
}

void HostProcess::Launch(const std::string& moduleserver, const HostSettings& settings,
                         int listenPort) {
  const std::vector<std::string> arguments = Arguments(settings, listenPort);
  if (settings.launcher.empty()) {
    process = std::make_unique<Process>(moduleserver, arguments);
    return;
  }
  // The launcher's first element becomes the program and the rest precede the host's command:
  // {"/usr/bin/prlimit", "--nofile=64"} runs prlimit with --nofile=64, moduleserver, --name and so
  // on. Pid and signals then refer to the process started as the launcher.
  std::vector<std::string> launched(settings.launcher.begin() + 1, settings.launcher.end());
  launched.push_back(moduleserver);
  launched.insert(launched.end(), arguments.begin(), arguments.end());
  process = std::make_unique<Process>(settings.launcher[0], launched);
}

// Port 0: the host binds a free port and writes "Listening on HOST:PORT" to
// its standard output once the port accepts.
void HostProcess::StartOnOwnPort(const std::string& moduleserver, const HostSettings& settings) {
  Launch(moduleserver, settings, 0);
  std::optional<int> listening;
  Eventually([&] {
    listening = ListeningPort(process->Stdout());
    // Also stops when the host ends, so a failed start is reported at once instead of after the
    // full limit.
    return listening || !process->Running();
  });
  if (!listening || !process->WaitForPort(*listening)) {
    throw std::runtime_error("moduleserver did not name the port it listens on: " +
                             process->Stderr());
  }
  port = *listening;
}

std::string HostProcess::Log() const { return ReadFile(logFile); }

bool HostProcess::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
  const auto logged = [&] { return Log().find(text) != std::string::npos; };
  // A host that ended writes no more: the log is final then.
  Eventually([&] { return logged() || !process->Running(); }, limit);
  // Checked once more because the host may write the text and end between the two tests of the
  // last poll.
  return logged();
}

std::optional<ExitStatus> HostProcess::Stop(std::chrono::milliseconds limit) {
  process->Terminate();
  return process->Wait(limit);
}

void HostProcess::Kill() {
  process->Signal(SIGKILL);
  process->Wait();
}

}  // namespace ovra::testing
