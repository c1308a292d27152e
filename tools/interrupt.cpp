#include "interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

namespace ovra::tools {

void EndOnInterrupt(std::function<void()> beforeEnd) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, beforeEnd = std::move(beforeEnd)] {
    int received = 0;
    sigwait(&signals, &received);
    beforeEnd();
    std::_Exit(0);
  }).detach();
}

}  // namespace ovra::tools
