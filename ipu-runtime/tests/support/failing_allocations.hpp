#pragma once
// Memory that runs out on demand, at a place a test chooses, also under AddressSanitizer, where no
// address-space limit can be set. This test binary replaces the global operator new and new[]:
// disarmed, they pass every request to the operator they replace; armed, the chosen requests throw
// std::bad_alloc, as operator new does when it finds no memory and no new handler is installed.
// Only the test that arms them sees a difference, and only while it holds the arming object.

#include <cstddef>

namespace ipu_runtime::testing {

class FailingAllocations {
 public:
  // Every request for more than `bytes` bytes fails.
  static FailingAllocations above(std::size_t bytes);
  // The first `count` requests are served; every one after them fails.
  static FailingAllocations after(std::size_t count);

  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  FailingAllocations(FailingAllocations&&) = delete;
  FailingAllocations& operator=(FailingAllocations&&) = delete;
  // Disarms.
  ~FailingAllocations();

  // How many requests have failed so far.
  std::size_t failed() const;

 private:
  FailingAllocations(std::size_t above_bytes, std::size_t served);
};

}  // namespace ipu_runtime::testing
