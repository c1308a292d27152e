/*
 * Lays out a temporary tree with the program and module, opens its permissions to other users, and
 * probes whether a given user can really use it. The probe forks a child that changes its ids and
 * reports through its exit code, which the parent turns into a message. The parent's own ids stay
 * unchanged.
 */
#include "support/otherusercopy.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/process.h"

namespace ovra::testing {

namespace fs = std::filesystem;

OtherUserCopy::OtherUserCopy(const std::string& programPath, const std::string& module)
    : directory(MakeTempDirectory()) {
  const fs::path root = directory;
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib");
  fs::create_directories(root / "files");
  program = (root / "bin" / fs::path(programPath).filename()).string();
  files = (root / "files").string();
  fs::copy_file(programPath, program);
  fs::copy_file(module, root / "lib" / fs::path(module).filename());
  // Equals mode 0755. The root needs it too, since mkdtemp creates a directory that its owner
  // alone may enter.
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& path : {root, root / "bin", root / "lib"}) fs::permissions(path, open);
  fs::permissions(files, fs::perms::all);
}

OtherUserCopy::~OtherUserCopy() {
  std::error_code ignored;
  fs::remove_all(directory, ignored);
}

std::string OtherUserCopy::UnusableBy(uid_t uid) const {
  // The check runs in a child that takes on the user: only async-signal-safe
  // calls after fork.
  const pid_t child = fork();
  if (child < 0) return "cannot fork to check as user " + std::to_string(uid);
  if (child == 0) {
    // Groups change first: once the user id is given up, the process may no longer alter them. The
    // real ids change as well, and access() checks by those.
    const bool became = setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
                        setresuid(uid, uid, uid) == 0;
    if (!became) _exit(2);
    // Exit codes: 0 usable, 1 not reachable, 2 could not become the user. _exit skips the exit
    // handlers and stream buffers inherited from the parent.
    _exit(access(program.c_str(), X_OK) == 0 && access(files.c_str(), W_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "the check did not end";
  switch (WEXITSTATUS(status)) {
    case 0:
      return "";
    case 2:
      return "cannot become user " + std::to_string(uid);
    default:
      return "user " + std::to_string(uid) + " cannot reach " + directory +
             " (the temporary directory lies where only its owner may enter)";
  }
}

}  // namespace ovra::testing
