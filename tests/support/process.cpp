/*
 * Starts children with posix_spawn, their output redirected to files in a temporary directory, and
 * tracks their end by polling waitpid. Reap is the one place that collects a child; it stores the
 * exit status, and Running, Wait, Signal and the destructor rely on that stored value. RunProgram
 * wraps a whole life cycle in one call. The remaining functions read /proc to report memory,
 * descriptors and thread states, or help with files and limits.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/eventually.h"

extern char** environ;

namespace ovra::testing {

namespace {

// Probes with a real connection that is closed at once, so the server sees a client that sends
// nothing.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Exit code 3 becomes {3, 0}; death by SIGKILL becomes {-1, 9}.
ExitStatus FromWaitStatus(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw), 0};
  return ExitStatus{-1, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  if (status.code >= 0) return out << "exit " << status.code;
  return out << "signal " << status.signal;
}

Process::Process(const std::string& program, const std::vector<std::string>& arguments)
    : directory(MakeTempDirectory()) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = directory + "/stdout", err = directory + "/stderr";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The pointers borrow from program and arguments, which outlive the spawn call. The list must
  // end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, so program must be a path. It returns the error number
  // instead of setting errno.
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + program);
}

Process::~Process() {
  if (Running()) {
    kill(pid, SIGKILL);
    // Blocks until the killed child is collected, so no zombie remains and nothing writes to the
    // directory when it is removed.
    Reap(true);
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

bool Process::WaitForPort(int port, std::chrono::milliseconds limit) {
  // A child that ended stops the polling early; the second Running() then turns that case into
  // false.
  return Eventually([&] { return !Running() || Accepts(port); }, limit) && Running();
}

void Process::Signal(int signal) {
  // Running() guards against a reused pid: until the child is reaped, the system cannot give its
  // number to another process.
  if (Running()) kill(pid, signal);
}

void Process::Terminate() { Signal(SIGTERM); }

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds limit) {
  // The polling itself fills status, because Running() reaps the child; after a time-out it is
  // still empty.
  Eventually([&] { return !Running(); }, limit);
  return status;
}

bool Process::Running() { return !status && !Reap(false); }

bool Process::Reap(bool block) {
  if (status) return true;
  int raw = 0;
  // With WNOHANG, waitpid returns 0 while the child lives and -1 on error; both are reported as
  // not reaped. After success the pid must not be waited for again, hence the check of status
  // above.
  const pid_t done = waitpid(pid, &raw, block ? 0 : WNOHANG);
  if (done != pid) return false;
  status = FromWaitStatus(raw);
  return true;
}

std::string Process::Stdout() const { return ReadFile(directory + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(directory + "/stderr"); }

RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
              std::chrono::milliseconds limit) {
  Process process(program, arguments);
  RunResult result;
  // On a time-out the child still runs here, so the outputs hold what it wrote so far; the
  // destructor kills it on return. They must be read before then, since it deletes the files.
  result.status = process.Wait(limit);
  result.out = process.Stdout();
  result.err = process.Stderr();
  return result;
}

namespace {

long StatusKilobytes(pid_t pid, const std::string& field) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // rfind from position 0 tests for a prefix. For "VmRSS:   1234 kB", strtol skips the blanks
    // and stops after 1234.
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

long ResidentKilobytes(pid_t pid) { return StatusKilobytes(pid, "VmRSS:"); }
long PeakResidentKilobytes(pid_t pid) { return StatusKilobytes(pid, "VmHWM:"); }

int OpenDescriptors(pid_t pid) {
  std::error_code error;
  // When pid is the calling process, the count includes the descriptor this iteration itself holds
  // open.
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  int count = 0;
  for (const auto& entry : entries) {
    (void)entry;
    ++count;
  }
  return count;
}

std::set<pid_t> ThreadIds(pid_t pid) {
  std::set<pid_t> ids;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    ids.insert(static_cast<pid_t>(std::strtol(it->path().filename().c_str(), nullptr, 10)));
  }
  return ids;
}

bool AllThreadsStopped(pid_t pid) {
  const std::set<pid_t> threads = ThreadIds(pid);
  for (pid_t thread : threads) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/task/" +
                                      std::to_string(thread) + "/stat");
    // The state follows the command name, which is in parentheses.
    const size_t end = stat.rfind(')');
    // Searching for the last parenthesis copes with names that contain one: in "42 (a) b) T 1" the
    // state is two characters after it. A thread that vanished meanwhile reads as empty and gives
    // false.
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') return false;
  }
  // No threads listed means the process could not be read, which must not pass as stopped.
  return !threads.empty();
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::string MakeTempDirectory() {
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "e2e-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
  return pattern;
}

}  // namespace ovra::testing
