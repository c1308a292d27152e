// Child processes for end-to-end tests: start a program with its standard
// output and error captured in files, wait for it to accept on a loopback
// port, signal it, and wait for its end with a bound. The destructor kills a
// child that is still running and reaps it. A Process is used by one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace ovra::testing {

// How a child ended: `code` is its exit code, or -1 when `signal` ended it.
struct ExitStatus {
  int code = -1;
  int signal = 0;

  bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

class Process {
 public:
  // Starts `program` with `arguments` (argv[0] is `program`), standard input
  // from /dev/null and the outputs in files of a new temporary directory.
  // Throws std::runtime_error when the program cannot be started.
  Process(const std::string& program, const std::vector<std::string>& arguments);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid; }

  // True once 127.0.0.1:`port` accepts a connection; false when the child
  // ended or `limit` passed first.
  bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));

  void Signal(int signal);
  void Terminate();  // SIGTERM

  // The exit status once the child ended, or nothing when `limit` passed.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  bool Reap(bool block);

  std::string directory;
  pid_t pid = -1;
  std::optional<ExitStatus> status;
};

// Runs `program` to its end (killed after `limit`, then the status is empty).
struct RunResult {
  std::optional<ExitStatus> status;
  std::string out;
  std::string err;
};
RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
              std::chrono::milliseconds limit = std::chrono::seconds(30));

// The resident memory of a process in kB, now (VmRSS of /proc/PID/status)
// and at its peak so far (VmHWM); -1 when it cannot be read.
long ResidentKilobytes(pid_t pid);
long PeakResidentKilobytes(pid_t pid);

// The number of open file descriptors of a process; -1 when it cannot be read.
int OpenDescriptors(pid_t pid);

// The ids of a process's threads (/proc/PID/task). A thread that ended, even
// one already joined, stays listed for a moment: compare these only through a
// bounded wait, never right after a join.
std::set<pid_t> ThreadIds(pid_t pid);

// Whether every thread of a process is stopped by a signal: a SIGSTOP has
// taken effect once this holds, not when kill() returns.
bool AllThreadsStopped(pid_t pid);

// Raises this process's open-file limit to its hard limit (children inherit it).
void RaiseDescriptorLimit();

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A new, empty directory under the system's temporary directory.
std::string MakeTempDirectory();

}  // namespace ovra::testing
