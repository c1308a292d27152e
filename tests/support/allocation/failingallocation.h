// FailingAllocations: makes operator new of the calling thread throw
// std::bad_alloc from a chosen allocation on, for tests of what code does
// when memory runs out; AllocationCount: how many allocations the calling
// thread made, for tests that a call allocates nothing. Only programs linked
// with the failing_allocation library (which replaces operator new and
// delete) may use them. A scope belongs to the thread that made it; scopes
// do not nest.
#pragma once

namespace ovra::testing {

class FailingAllocations {
 public:
  // The next `succeeding` allocations succeed; the one after fails, and with
  // `failRest` every one after it too, until the scope ends.
  FailingAllocations(int succeeding, bool failRest);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // How many allocations failed in this scope so far.
  int Failed() const;
};

// The allocations the calling thread made through operator new so far.
long AllocationCount();

}  // namespace ovra::testing
