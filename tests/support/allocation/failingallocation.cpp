/*
 * Replaces the global operator new and delete with malloc and free, and has every allocation ask
 * NextAllocationFails whether to throw instead. The state is all thread_local and outside the
 * scope object, whose constructor resets it and arms it last; the destructor only disarms.
 */
#include "support/allocation/failingallocation.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool active = false;
thread_local int succeedingLeft = 0;
thread_local bool failRestOfScope = false;
thread_local bool failedOnce = false;
thread_local int failed = 0;
thread_local long allocations = 0;

bool NextAllocationFails() {
  if (!active) return false;
  if (succeedingLeft > 0) {
    --succeedingLeft;
    return false;
  }
  // With succeeding = 2 and failRest false, two allocations count down to 0, the third fails, and
  // the fourth passes here because failedOnce is set.
  if (failedOnce && !failRestOfScope) return false;
  failedOnce = true;
  ++failed;
  return true;
}

}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (NextAllocationFails()) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted memory.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// The compiler cannot see that the replaced operator new uses malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace ovra::testing {

FailingAllocations::FailingAllocations(int succeeding, bool failRest) {
  succeedingLeft = succeeding;
  failRestOfScope = failRest;
  failedOnce = false;
  failed = 0;
  active = true;
}

FailingAllocations::~FailingAllocations() { active = false; }

int FailingAllocations::Failed() const { return failed; }

long AllocationCount() { return allocations; }

}  // namespace ovra::testing
