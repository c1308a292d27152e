// HostProcess: a moduleserver run by an end-to-end test on 127.0.0.1 at a
// free port, logging to a file of its own. The constructor returns once the
// port accepts (throws std::runtime_error with the host's standard error
// otherwise); the destructor kills a host still running. Used by one thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace ovra::testing {

struct HostSettings {
  std::string name = "BrokerModule";
  int port = 0;                         // 0: a free port
  std::optional<int> brokerPort;        // another host's port; default: its own
  std::vector<std::string> arguments;   // further moduleserver arguments
  // A program and its arguments that run moduleserver (for example prlimit);
  // empty: moduleserver is started directly.
  std::vector<std::string> launcher;
};

class HostProcess {
 public:
  HostProcess(const std::string& moduleserver, HostSettings settings);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  int Port() const { return port; }
  Process& GetProcess() { return *process; }

  // The file the host logs to, and its content.
  const std::string& LogPath() const { return logFile; }
  std::string Log() const;
  // True once the log holds `text`; false after `limit` or when the host ended.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

  // SIGTERM, then the exit status (nothing when the host did not end in time).
  std::optional<ExitStatus> Stop(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::string directory;
  std::string logFile;
  int port = 0;
  std::unique_ptr<Process> process;
};

#ifdef TEST_BINARY_DIR
inline std::string BinaryPath(const std::string& name) {
  return std::string(TEST_BINARY_DIR) + "/" + name;
}

inline std::unique_ptr<HostProcess> StartHost(HostSettings settings = {}) {
  return std::make_unique<HostProcess>(BinaryPath("moduleserver"), std::move(settings));
}

// brokerctl with `arguments`, talking to the broker on 127.0.0.1:`port`.
inline RunResult RunBrokerctl(int port, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--broker", "127.0.0.1:" + std::to_string(port)});
  return RunProgram(BinaryPath("brokerctl"), arguments);
}
#endif

}  // namespace ovra::testing
