// OtherUserCopy: the host program and its module copied where another user
// may run them. A test that runs the host as another user cannot run it from
// the build tree, which may lie under a directory only its owner can enter
// (a home directory). The copy is a fresh temporary directory that every
// user may enter, holding bin/PROGRAM, lib/MODULE (where the host finds its
// default module) and files/, a directory every user may write, for the
// host's log. The destructor removes it all. Used by one thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace ovra::testing {

class OtherUserCopy {
 public:
  // Throws std::runtime_error or std::filesystem::filesystem_error when the
  // copy cannot be made.
  OtherUserCopy(const std::string& program, const std::string& module);
  ~OtherUserCopy();
  OtherUserCopy(const OtherUserCopy&) = delete;
  OtherUserCopy& operator=(const OtherUserCopy&) = delete;

  const std::string& Program() const { return program; }
  const std::string& Files() const { return files; }

  // Empty when user `uid` (with group `uid`) may run the program and write
  // in Files(); else why not, for a test to skip with.
  std::string UnusableBy(uid_t uid) const;

 private:
  std::string directory;
  std::string program;
  std::string files;
};

}  // namespace ovra::testing
