// HostProcess: one moduleserver program started by a fault or load test, on
// 127.0.0.1 with a free port and a log file of its own in a temporary
// directory. The destructor kills what is still running. Stop and Kill are
// called from the test's main thread; Pid and Port from any thread.
//
// Also what these tests share: the open descriptors, threads and resident
// memory of a process, read from /proc; a bounded wait; a connected client of
// a served service; percentiles of measured latencies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/freeport.h"
#include "support/serviceclient.h"

namespace ovra::reliability {

using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds or `limit` has passed.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Resources {
  int descriptors = 0;
  int threads = 0;
  long residentKb = 0;
};

inline int CountEntries(const std::filesystem::path& dir) {
  std::error_code error;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator(dir, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Of process `pid`; "self" for this process.
inline Resources ResourcesOf(const std::string& pid) {
  const std::filesystem::path proc = "/proc/" + pid;
  Resources resources;
  resources.descriptors = CountEntries(proc / "fd");
  resources.threads = CountEntries(proc / "task");
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) resources.residentKb = std::atol(line.c_str() + 6);
  }
  return resources;
}

inline Resources OwnResources() { return ResourcesOf("self"); }

// Raises this process's open-file limit to its hard limit (children inherit it).
inline void RaiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The value below which `fraction` of `samples` lie (nearest rank).
inline double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t rank = static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(rank, samples.size() - 1)];
}

// A generated client of `service` at 127.0.0.1:`port`, connected, over the
// stack every module uses, with the given receive and send time-out.
template <class Client>
class ServiceClient : public testing::ServiceClient<Client> {
 public:
  ServiceClient(int port, const std::string& service, int timeoutMs = 5000)
      : testing::ServiceClient<Client>(port, service, timeoutMs) {}
};

class HostProcess {
 public:
  // Starts moduleserver with `arguments` after --listen and --log-file; returns
  // once the port accepts connections (at most 30 s; then Running() is false).
  explicit HostProcess(const std::vector<std::string>& arguments, int port = 0)
      : port(port > 0 ? port : testing::FreePort()),
        directory(MakeDirectory()),
        logFile(directory / "host.log") {
    std::vector<std::string> all = {std::string(TEST_BINARY_DIR) + "/moduleserver",
                                    "--listen", "127.0.0.1:" + std::to_string(this->port),
                                    "--log-file", logFile.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    pid = Spawn(all);
    WaitUntil([this] { return !Running() || Accepts(); }, 30s);
  }

  ~HostProcess() {
    Kill();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  int Port() const { return port; }
  std::string Pid() const { return std::to_string(pid); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  bool Running() {
    if (exitStatus) return false;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) exitStatus = status;
    return !exitStatus;
  }

  bool Accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  // Sends `signal` and waits (at most `limit`) for the exit. The raw wait
  // status, or nothing when the process did not end in time.
  std::optional<int> Stop(int signal = SIGTERM, std::chrono::milliseconds limit = 60s) {
    if (Running()) ::kill(pid, signal);
    WaitUntil([this] { return !Running(); }, limit);
    return exitStatus;
  }

  void Kill() {
    if (Running()) {
      ::kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      exitStatus = status;
    }
  }

  std::string Log() const {
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  static std::filesystem::path MakeDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "reliability.XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  static pid_t Spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (child < 0) throw std::runtime_error("fork failed");
    return child;
  }

  const int port;
  const std::filesystem::path directory;
  const std::filesystem::path logFile;
  pid_t pid = -1;
  std::optional<int> exitStatus;
};

// True when `status` (from Stop) says the process exited with code 0.
inline bool ExitedCleanly(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace ovra::reliability
