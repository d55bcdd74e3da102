// However the run ends, the program ends the same way: an allocation failure or any other exception
// that escapes gives one line on standard error and status 101, never an abort.

#include "hestrel/process.hpp"

#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "hestrel/program.hpp"
#include "ipu_common/out_of_memory.hpp"

using ipu_runtime::hestrel::exit_status_of;

namespace {

TEST(ProcessExit, StatusOfTheProgramPassesThrough) {
  EXPECT_EQ(exit_status_of([] { return 0; }), 0);
  EXPECT_EQ(exit_status_of([] { return 101; }), 101);
}

TEST(ProcessExit, EscapingExceptionsEndWithOneLineAnd101) {
  struct Case {
    std::function<int()> program;
    std::string line;
  };
  const Case cases[] = {
      {[]() -> int { throw std::bad_alloc(); }, "Error: out of memory\n"},
      {[]() -> int { ipu_common::out_of_memory(); }, "Error: out of memory\n"},
      {[]() -> int { throw std::length_error("vector::reserve\n"); }, "Error: \"vector::reserve\\n\"\n"},
      {[]() -> int { throw 7; }, "Error: unknown exception\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(exit_status_of(c.program), 101);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

// While the program runs, an allocation that fails gives back the memory kept for the way out and
// throws at once; afterwards the caller's new handler is in place again.
TEST(ProcessExit, AFailedAllocationThrowsAtOnceWhileTheProgramRuns) {
  const std::new_handler caller = [] {};
  const std::new_handler before = std::set_new_handler(caller);
  int thrown = 0;
  EXPECT_EQ(exit_status_of([&] {
              const std::new_handler handler = std::get_new_handler();
              if (handler == nullptr || handler == caller) return 1;
              // Once with the kept memory, once after it was given back.
              for (int i = 0; i < 2; ++i) {
                try {
                  handler();
                } catch (const std::bad_alloc&) {
                  ++thrown;
                }
              }
              return 0;
            }),
            0);
  EXPECT_EQ(thrown, 2);
  EXPECT_EQ(std::get_new_handler(), caller);
  std::set_new_handler(before);
}

// Memory running out inside a step is placed at that step, with the spelling used where no step is
// known; the step's other failures keep their debug form.
TEST(ProcessExit, MemoryRunningOutInAStepIsNamedByTheStep) {
  using ipu_runtime::hestrel::step;
  struct Case {
    ipu_runtime::hestrel::StepResult<int> result;
    std::string line;
  };
  const Case cases[] = {
      {step("packaging", []() -> ipu_runtime::Result<int> { throw std::bad_alloc(); }),
       "Error: packaging: out of memory\n"},
      {step("packaging", []() -> ipu_runtime::Result<int> { return ipu_runtime::fail("out of memory"); }),
       "Error: packaging: Message(\"out of memory\")\n"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ipu_runtime::hestrel::exit_status(ipu_runtime::hestrel::StepResult<void>(std::unexpected(c.result.error()))),
              101);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
