/*
 * Checks how the runtime's Error renders itself. Its own message, integer-conversion and I/O
 * variants each report a kind, a display string and a debug string. Errors from the exchange,
 * compiler, ELF, package and driver layers are wrapped with a kind naming their layer, and their
 * texts stay the same. The last test covers narrow, which returns the integer-conversion error
 * when a value does not fit its target type.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "ipu_common/expected.hpp"
#include "ipu_runtime/error.hpp"

using ipu_runtime::Error;
using ipu_runtime::Result;

namespace {

// Always fails: IPU_TRY returns the lambda's CompileError from this function as a runtime Error,
// so the cast is never reached.
Result<uint32_t> forward_compile() {
  auto failing = []() -> std::expected<int, ipu_compiler::CompileError> {
    return std::unexpected(ipu_compiler::CompileError::graph("no phases"));
  };
  return static_cast<uint32_t>(IPU_TRY(failing()));
}

}  // namespace

TEST(RuntimeError, OwnMessageAndConversionTexts) {
  Error message = Error::message("host binding size overflow");
  EXPECT_EQ(message.kind(), Error::Kind::Message);
  EXPECT_EQ(message.to_string(), "host binding size overflow");
  EXPECT_EQ(message.debug_string(), "Message(\"host binding size overflow\")");
  ASSERT_NE(message.message_text(), nullptr);
  EXPECT_EQ(*message.message_text(), "host binding size overflow");
  EXPECT_EQ(message.os_error(), nullptr);

  Error conversion = Error::integer_conversion();
  EXPECT_EQ(conversion.to_string(), "out of range integral type conversion attempted");
  EXPECT_EQ(conversion.debug_string(), "IntegerConversion");
  EXPECT_EQ(conversion.kind(), Error::Kind::IntegerConversion);
  EXPECT_EQ(conversion.message_text(), nullptr);

  // The display adds the OS message for the code and then the code itself, so these texts expect
  // code 2 to read "No such file or directory".
  Error io = Error::io("read IPU_CONFIG", 2);
  EXPECT_EQ(io.kind(), Error::Kind::Io);
  ASSERT_NE(io.os_error(), nullptr);
  EXPECT_EQ(io.os_error()->code(), 2);
  EXPECT_EQ(io.to_string(), "read IPU_CONFIG: No such file or directory (os error 2)");
  EXPECT_EQ(io.debug_string(),
            "Io { operation: \"read IPU_CONFIG\", source: Os { code: 2, message: \"No such file or directory\" } }");
}

// Each lower error converts into Error inside the Case initialisers; only kind() shows the
// wrapping.
TEST(RuntimeError, LowerErrorsPassThroughUnchanged) {
  struct Case {
    Error error;
    Error::Kind kind;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {ipu_exchange::ExchangeError::tile(3), Error::Kind::Exchange, "logical tile 3 is out of range", "Tile(3)"},
      {ipu_compiler::CompileError::graph("x"), Error::Kind::Compile, "invalid graph: x", "Graph(\"x\")"},
      {ipu_elf::ElfError::link("y"), Error::Kind::Elf, "link error: y", "Link(\"y\")"},
      {ipu_package::PackageError::invalid("z"), Error::Kind::Package, "invalid package: z", "Invalid(\"z\")"},
      {ipu_driver::DriverError::timeout("t"), Error::Kind::Driver, "device timeout: t", "Timeout(\"t\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  Result<uint32_t> forwarded = forward_compile();
  ASSERT_FALSE(forwarded);
  ASSERT_NE(forwarded.error().compile_error(), nullptr);
  EXPECT_EQ(forwarded.error().to_string(), "invalid graph: no phases");
}

// The check is on the value, not the source width: 0xFFFFFFFF from a uint64_t fits, while 2^32,
// 65536 into uint16_t and -1 fail alike.
TEST(RuntimeError, NarrowRefusesValuesOutsideTheTarget) {
  EXPECT_EQ(ipu_runtime::narrow<uint32_t>(uint64_t{0xFFFFFFFF}).value(), 0xFFFFFFFFu);
  EXPECT_EQ(ipu_runtime::narrow<uint32_t>(uint64_t{0x100000000}).error(), Error::integer_conversion());
  EXPECT_EQ(ipu_runtime::narrow<uint16_t>(65536u).error(), Error::integer_conversion());
  EXPECT_EQ(ipu_runtime::narrow<uint32_t>(int64_t{-1}).error(), Error::integer_conversion());
}
