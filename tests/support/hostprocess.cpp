#include "support/hostprocess.h"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/freeport.h"

namespace ovra::testing {

HostProcess::HostProcess(const std::string& moduleserver, HostSettings settings)
    : directory(MakeTempDirectory()), logFile(directory + "/host.log") {
  // A free port can be taken by someone else before the host binds it: when
  // the port was ours to choose, try a few.
  const int attempts = settings.port ? 1 : 5;
  std::string failure;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    port = settings.port ? settings.port : FreePort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> arguments = {"--name", settings.name, "--listen", listen,
                                          "--log-file", logFile};
    if (settings.brokerPort) {
      arguments.push_back("--broker");
      arguments.push_back("127.0.0.1:" + std::to_string(*settings.brokerPort));
    }
    arguments.insert(arguments.end(), settings.arguments.begin(), settings.arguments.end());
    if (settings.launcher.empty()) {
      process = std::make_unique<Process>(moduleserver, arguments);
    } else {
      std::vector<std::string> launched(settings.launcher.begin() + 1, settings.launcher.end());
      launched.push_back(moduleserver);
      launched.insert(launched.end(), arguments.begin(), arguments.end());
      process = std::make_unique<Process>(settings.launcher[0], launched);
    }
    if (process->WaitForPort(port)) return;
    failure = "moduleserver did not listen on " + listen + ": " + process->Stderr();
    process.reset();
  }
  throw std::runtime_error(failure);
}

HostProcess::~HostProcess() {
  process.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

std::string HostProcess::Log() const { return ReadFile(logFile); }

bool HostProcess::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Log().find(text) != std::string::npos) return true;
    if (!process->Running()) return Log().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<ExitStatus> HostProcess::Stop(std::chrono::milliseconds limit) {
  process->Terminate();
  return process->Wait(limit);
}

}  // namespace ovra::testing
