/*
 * Detaches the calling process from the machine's network with unshare and brings up the loopback
 * of the new namespace. The unprivileged route also creates a user namespace and must map its ids
 * before touching the interface, as that takes rights the mapped root holds. Failures come back as
 * text, with an empty string for success.
 */
#include "support/privatenetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace ovra::testing {

namespace {

bool WriteProcFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // Forces the write now, so that a refusal by the kernel shows in the stream's state below.
  file.flush();
  return static_cast<bool>(file);
}

// The new user namespace maps its root to the caller's own ids; setgroups
// must be denied before an unprivileged caller may write the group map.
std::string MapToRoot(uid_t uid, gid_t gid) {
  // Each map line reads inside id, outside id, length: "0 1000 1" makes user 1000 root inside and
  // maps no other id.
  if (!WriteProcFile("/proc/self/setgroups", "deny") ||
      !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "cannot map the user namespace's root to uid " + std::to_string(uid);
  }
  return {};
}

std::string BringLoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("reading the loopback's flags: ") + std::strerror(errno);
  } else {
    // Added to the flags just read, so the interface's other flags survive the write.
    request.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      failure = std::string("bringing the loopback up: ") + std::strerror(errno);
    }
  }
  close(fd);
  return failure;
}

}  // namespace

std::string EnterPrivateNetwork() {
  static bool entered = false;
  if (entered) return {};
  // The ids must be read before unshare; in the new user namespace they show as the overflow id
  // until the maps are written.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("no user and network namespace for this process (unshare: ") +
           std::strerror(errno) + ")";
  }
  std::string failure = MapToRoot(uid, gid);
  if (failure.empty()) failure = BringLoopbackUp();
  if (!failure.empty()) return failure;
  // Set after all steps succeeded, so a failed attempt is not reported as entered later.
  entered = true;
  return {};
}

std::string EnterNetworkNamespace() {
  if (geteuid() != 0) return "not root";
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("no network namespace for this process (unshare: ") + std::strerror(errno) + ")";
  }
  // A new network namespace starts with its loopback down.
  return BringLoopbackUp();
}

}  // namespace ovra::testing
