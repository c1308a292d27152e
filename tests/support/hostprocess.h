// HostProcess: a moduleserver run by an end-to-end, fault or load test on
// 127.0.0.1, logging to a file of its own. Unless told a port, the host binds
// a free one itself and names it on its standard output. The constructor
// returns once the port accepts (throws std::runtime_error with the host's
// standard error otherwise); the destructor kills a host still running.
// Used by one thread.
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
  int port = 0;                         // 0: the host chooses a free port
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
  pid_t Pid() const { return process->Pid(); }
  Process& GetProcess() { return *process; }
  bool Running() { return process->Running(); }

  // The file the host logs to, and its content.
  const std::string& LogPath() const { return logFile; }
  std::string Log() const;
  // True once the log holds `text`; false after `limit` or when the host ended.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

  // SIGTERM, then the exit status (nothing when the host did not end in time).
  std::optional<ExitStatus> Stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGKILL, and waits for the end.
  void Kill();

 private:
  std::vector<std::string> Arguments(const HostSettings& settings, int listenPort) const;
  void Launch(const std::string& moduleserver, const HostSettings& settings, int listenPort);
  void StartOnOwnPort(const std::string& moduleserver, const HostSettings& settings);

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
