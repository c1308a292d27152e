/*
 * An environment variable links the two sides. RunCopied sets it on the shell command that starts
 * the copy, and in that process it makes RegisterCopiedTest hand its bodies to gtest, where the
 * filter picks one by name. The verdict travels back through the exit status and the captured
 * output.
 */
#include "support/copiedrun.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace ovra::testing {

namespace {

constexpr const char* kMarker = "OVRA_COPIED_RUN";

class CopiedTest : public ::testing::Test {
 public:
  explicit CopiedTest(std::function<void()> body) : body(std::move(body)) {}
  void TestBody() override { body(); }

 private:
  std::function<void()> body;
};

// Makes `text` one literal shell word. A quote inside closes the word, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs `command`, echoing its output; returns the output and whether it exited with 0.
std::pair<std::string, bool> Run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {output, false};
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  const int status = pclose(pipe);
  std::cout << output << std::flush;
  return {output, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

}  // namespace

bool InCopiedRun() { return std::getenv(kMarker) != nullptr; }

bool RegisterCopiedTest(const std::string& name, std::function<void()> body) {
  if (!InCopiedRun()) return false;
  ::testing::RegisterTest("Copied", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> ::testing::Test* { return new CopiedTest(body); });
  return true;
}

bool RunCopied(const std::string& name, const std::optional<std::string>& timeoutConf) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X's in place, so `pattern` holds the real directory name afterwards.
  std::string pattern = (fs::temp_directory_path() / "ovra-copied-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return false;
  const fs::path directory = pattern;
  const fs::path program = directory / fs::read_symlink("/proc/self/exe").filename();
  fs::copy_file("/proc/self/exe", program);
  if (timeoutConf) std::ofstream(directory / "timeout.conf") << *timeoutConf;

  const auto [output, exitedWell] =
      Run(std::string(kMarker) + "=1 timeout 120 " + Quoted(program.string()) +
          " --gtest_filter=" + Quoted("Copied." + name) + " 2>&1");
  fs::remove_all(directory);
  // Exit status 0 alone is not enough: gtest also exits with 0 when the filter matches no test, as
  // with a misspelt name.
  return exitedWell && output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

}  // namespace ovra::testing
