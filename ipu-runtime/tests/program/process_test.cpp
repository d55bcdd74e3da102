// However the run ends, the program ends the same way: an allocation failure or any other exception
// that escapes gives one line on standard error and status 101, never an abort.

#include "hestrel/process.hpp"

#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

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
      {[]() -> int { throw std::length_error("vector::reserve\n"); }, "Error: \"vector::reserve\\n\"\n"},
      {[]() -> int { throw 7; }, "Error: unknown exception\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(exit_status_of(c.program), 101);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
