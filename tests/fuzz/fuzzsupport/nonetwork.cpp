// Linked into every fuzz program as an object of its own, so that its
// definitions take the place of the C library's for the whole process (the
// Thrift library included): no Internet socket can be created and no name
// resolved. A fuzzed call that tries to reach another module, through the
// broker or at an address the input chose, fails at once inside the process.
#include <cerrno>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int socket(int domain, int type, int protocol) {
  if (domain == AF_INET || domain == AF_INET6) {
    errno = EACCES;
    return -1;
  }
  return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
}

extern "C" int getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
  return EAI_FAIL;
}
