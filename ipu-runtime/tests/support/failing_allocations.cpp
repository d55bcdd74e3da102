/*
 * Replaces the global operator new and new[] for the whole test binary. Each replacement resolves
 * the operator it shadows once, then asks request_fails, which reads the armed flag, byte limit
 * and served count that a FailingAllocations constructor sets and its destructor resets. A failing
 * request throws std::bad_alloc and is counted; any other is forwarded unchanged.
 */
#include "support/failing_allocations.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include <gtest/gtest.h>

namespace {

using Allocate = void* (*)(std::size_t);

// The operator that this binary's replacement stands in front of: AddressSanitizer's in a sanitized
// build, the C++ library's otherwise. Its own checks (new paired with delete[], leaks) stay whole.
Allocate replaced(const char* symbol) {
  // RTLD_NEXT searches only objects loaded after this one, so the lookup skips this replacement;
  // without a result nothing could allocate, hence the abort.
  void* const found = ::dlsym(RTLD_NEXT, symbol);
  if (found == nullptr) {
    std::fprintf(stderr, "failing_allocations: no %s after this binary\n", symbol);
    std::abort();
  }
  return reinterpret_cast<Allocate>(found);
}

bool armed = false;
std::size_t fail_above = std::numeric_limits<std::size_t>::max();
std::size_t still_served = std::numeric_limits<std::size_t>::max();
std::size_t failures = 0;

// With after(2), the first two requests bring still_served to 0 and every later one fails and is
// counted; above leaves still_served at its maximum, so only the size decides.
bool request_fails(std::size_t size) {
  if (!armed) return false;
  if (size > fail_above || still_served == 0) {
    ++failures;
    return true;
  }
  --still_served;
  return false;
}

}  // namespace

void* operator new(std::size_t size) {
  static const Allocate allocate = replaced("_Znwm");
  if (request_fails(size)) throw std::bad_alloc();
  return allocate(size);
}

void* operator new[](std::size_t size) {
  static const Allocate allocate = replaced("_Znam");
  if (request_fails(size)) throw std::bad_alloc();
  return allocate(size);
}

namespace ipu_runtime::testing {

FailingAllocations::FailingAllocations(std::size_t above_bytes, std::size_t served) {
  if (armed) ADD_FAILURE() << "allocations are already armed to fail";
  fail_above = above_bytes;
  still_served = served;
  failures = 0;
  armed = true;
}

FailingAllocations FailingAllocations::above(std::size_t bytes) {
  return FailingAllocations(bytes, std::numeric_limits<std::size_t>::max());
}

FailingAllocations FailingAllocations::after(std::size_t count) {
  return FailingAllocations(std::numeric_limits<std::size_t>::max(), count);
}

FailingAllocations::~FailingAllocations() {
  armed = false;
  fail_above = std::numeric_limits<std::size_t>::max();
  still_served = std::numeric_limits<std::size_t>::max();
}

std::size_t FailingAllocations::failed() const { return failures; }

}  // namespace ipu_runtime::testing
