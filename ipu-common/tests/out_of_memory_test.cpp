#include "ipu_common/out_of_memory.hpp"

#include <new>

#include <gtest/gtest.h>

namespace {

int handler_calls = 0;

struct HandlerThrew : std::bad_alloc {};

// Installs `handler` for the test and puts back whatever was there before.
class NewHandler {
 public:
  explicit NewHandler(std::new_handler handler) : previous_(std::set_new_handler(handler)) { handler_calls = 0; }
  ~NewHandler() { std::set_new_handler(previous_); }
  NewHandler(const NewHandler&) = delete;
  NewHandler& operator=(const NewHandler&) = delete;

 private:
  std::new_handler previous_;
};

TEST(OutOfMemory, ThrowsBadAllocWithoutAHandler) {
  const NewHandler none(nullptr);
  EXPECT_THROW(ipu_common::out_of_memory(), std::bad_alloc);
}

// The handler runs once, as operator new's would: one that returns is followed by std::bad_alloc,
// one that throws decides what is thrown.
TEST(OutOfMemory, RunsTheNewHandlerFirst) {
  {
    const NewHandler returning([] { ++handler_calls; });
    EXPECT_THROW(ipu_common::out_of_memory(), std::bad_alloc);
    EXPECT_EQ(handler_calls, 1);
  }
  {
    const NewHandler throwing([] {
      ++handler_calls;
      throw HandlerThrew();
    });
    EXPECT_THROW(ipu_common::out_of_memory(), HandlerThrew);
    EXPECT_EQ(handler_calls, 1);
  }
}

}  // namespace
