// EndOnInterrupt: ends the process with exit status 0 on SIGINT or SIGTERM,
// for a command that runs until it is interrupted. Call it before starting
// any other thread: it blocks both signals in the calling thread (threads
// started later inherit that) and waits for them in a detached thread of its
// own, which runs `beforeEnd` and then ends the process at once, with no
// destructor running under threads that are still in their calls.
#pragma once

#include <functional>

namespace ovra::tools {

void EndOnInterrupt(std::function<void()> beforeEnd);

}  // namespace ovra::tools
