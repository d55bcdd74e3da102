/*
 * Checks that each DriverError variant reports the expected kind, one-line display text, debug
 * text and underlying cause. Lower-layer errors from the package and ELF readers become
 * DriverError in two ways: by implicit conversion, and through IPU_TRY inside a function whose
 * expected type carries DriverError. io_error reads errno when it is called and keeps it in the
 * error, so resetting errno afterwards does not change the message.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "ipu_common/expected.hpp"
#include "ipu_driver/error.hpp"

namespace ipu_driver {
namespace {

// One row of the variant table: the error under test, the kind it must report, and the exact texts
// expected from to_string() and debug_string().
struct ErrorCase {
  const char* name;
  DriverError error;
  DriverError::Kind kind;
  const char* display;
  const char* debug;
  const char* cause;  // display of the cause, or null when there is none
};

TEST(DriverErrorTest, DisplayDebugAndCauseOfEveryVariant) {
  // In the "quoted text" row the display keeps the quote and newline characters raw, while the
  // debug form escapes both.
  const ErrorCase cases[] = {
      {"io", DriverError::io("open IPU device", OsError(ENOENT)), DriverError::Kind::Io,
       "open IPU device: No such file or directory (os error 2)",
       R"(Io { operation: "open IPU device", source: Os { code: 2, message: "No such file or directory" } })",
       "No such file or directory (os error 2)"},
      {"invalid", DriverError::invalid("NUL in path"), DriverError::Kind::Invalid, "invalid device data: NUL in path",
       R"(Invalid("NUL in path"))", nullptr},
      {"timeout", DriverError::timeout("TDI instruction"), DriverError::Kind::Timeout, "device timeout: TDI instruction",
       R"(Timeout("TDI instruction"))", nullptr},
      {"quoted text", DriverError::invalid("a \"b\"\n"), DriverError::Kind::Invalid, "invalid device data: a \"b\"\n",
       R"(Invalid("a \"b\"\n"))", nullptr},
      {"package", ipu_package::PackageError::invalid("application has no tiles"), DriverError::Kind::Package,
       "package error: invalid package: application has no tiles", R"(Package(Invalid("application has no tiles")))",
       "invalid package: application has no tiles"},
      {"elf", ipu_elf::ObjectError{"section table lies outside the file"}, DriverError::Kind::Elf,
       "ELF error: section table lies outside the file", R"(Elf(ObjectError("section table lies outside the file")))",
       "section table lies outside the file"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // ASSERT_NE stops the row before the cause is dereferenced. has_cause() is checked against
    // cause() so that the two accessors cannot disagree.
    if (c.cause) {
      ASSERT_NE(c.error.cause(), nullptr);
      EXPECT_EQ(c.error.cause()->to_string(), c.cause);
      EXPECT_TRUE(c.error.has_cause());
    } else {
      EXPECT_EQ(c.error.cause(), nullptr);
      EXPECT_FALSE(c.error.has_cause());
    }
  }
}

TEST(DriverErrorTest, ElfVariantWrapsTheObjectReaderError) {
  const ipu_elf::ObjectError reader{"section table lies outside the file"};
  // An ObjectError becomes a DriverError of kind Elf through implicit conversion alone, with no
  // factory call.
  const DriverError error = reader;
  EXPECT_EQ(error.kind(), DriverError::Kind::Elf);
  EXPECT_EQ(error.kind_name(), "Elf");
  EXPECT_EQ(error.to_string(), "ELF error: section table lies outside the file");
  // The debug form nests the reader's own debug text unchanged inside "Elf(...)".
  EXPECT_EQ(error.debug_string(), "Elf(" + reader.debug_string() + ")");
  ASSERT_NE(error.elf_error(), nullptr);
  // elf_error() gives access to the wrapped reader error, and that error compares equal to the
  // original.
  EXPECT_EQ(*error.elf_error(), reader);
  EXPECT_TRUE(error.has_cause());
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->debug_string(), reader.debug_string());
}

std::expected<int, ipu_package::PackageError> package_failure() {
  return std::unexpected(ipu_package::PackageError::invalid("tile has no loadable segments"));
}
std::expected<int, ipu_elf::ObjectError> reader_failure() { return std::unexpected(ipu_elf::ObjectError{"truncated"}); }

// The two lower functions use different error types, and IPU_TRY turns each failure into a
// DriverError of the matching kind. The int values are never reached because both functions always
// fail.
std::expected<int, DriverError> passes_on(bool package) {
  if (package) return IPU_TRY(package_failure());
  return IPU_TRY(reader_failure());
}

TEST(DriverErrorTest, LowerErrorsPassedOnAreWrapped) {
  EXPECT_EQ(passes_on(true).error().kind(), DriverError::Kind::Package);
  EXPECT_EQ(passes_on(true).error().to_string(), "package error: invalid package: tile has no loadable segments");
  EXPECT_EQ(passes_on(false).error().kind(), DriverError::Kind::Elf);
}

TEST(DriverErrorTest, IoErrorCapturesErrnoAtTheCall) {
  // errno is set just before io_error and cleared right after it. The expected "(os error 25)"
  // text can therefore only come from a value captured during the call, not from one read later
  // when the message is formatted.
  errno = ENOTTY;
  const DriverError error = io_error("attach IPU");
  errno = 0;
  EXPECT_EQ(error.to_string(), "attach IPU: Inappropriate ioctl for device (os error 25)");
  ASSERT_NE(error.os_error(), nullptr);
  EXPECT_EQ(error.os_error()->code(), ENOTTY);
  EXPECT_EQ(*error.operation(), "attach IPU");
}

}  // namespace
}  // namespace ipu_driver
