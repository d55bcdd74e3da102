/*
 * Tests PackageError, which wraps a Cap'n Proto, I/O, UTF-8 or schema-enum payload, or holds a
 * plain invalid-package message. Each variant has a kind and a display text with its own prefix.
 * It also has a debug text that escapes quotes and newlines, stream output equal to the display
 * text, and a cause that points at the wrapped payload. The invalid variant has no cause. IPU_TRY
 * turns a CapnpError returned by a writer into the Capnp variant.
 */
#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>

#include "ipu_common/expected.hpp"
#include "ipu_package/error.hpp"

using namespace ipu_package;

TEST(PackageError, DisplayDebugAndCauseOfEveryVariant) {
  // Each row gives the expected kind, display text, debug text and cause text for one constructor.
  // An I/O error built from a message has no code, so its debug text leaves the code out.
  struct Case {
    PackageError error;
    PackageError::Kind kind;
    const char* text;
    const char* debug;
    const char* cause_text;  // null: no cause
  } cases[] = {
      {CapnpError("write failed"), PackageError::Kind::Capnp, "Cap'n Proto error: write failed",
       "Capnp(CapnpError { description: \"write failed\" })", "write failed"},
      {IoError::from_errno(ENOSPC), PackageError::Kind::Io, "I/O error: No space left on device (os error 28)",
       "Io(IoError { code: 28, message: \"No space left on device\" })", "No space left on device (os error 28)"},
      {IoError("zstd said \"no\""), PackageError::Kind::Io, "I/O error: zstd said \"no\"",
       "Io(IoError { message: \"zstd said \\\"no\\\"\" })", "zstd said \"no\""},
      {Utf8Error(3, 1), PackageError::Kind::Utf8, "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3",
       "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })", "invalid utf-8 sequence of 1 bytes from index 3"},
      {Utf8Error(5, std::nullopt), PackageError::Kind::Utf8,
       "invalid UTF-8 text: incomplete utf-8 byte sequence from index 5",
       "Utf8(Utf8Error { valid_up_to: 5, error_len: None })", "incomplete utf-8 byte sequence from index 5"},
      {PackageError::schema_enum(7), PackageError::Kind::SchemaEnum, "unknown schema enum value: 7",
       "SchemaEnum(NotInSchema(7))", "7"},
      {PackageError::invalid("application has no tiles"), PackageError::Kind::Invalid,
       "invalid package: application has no tiles", "Invalid(\"application has no tiles\")", nullptr},
      {PackageError::invalid("binding a\nb"), PackageError::Kind::Invalid, "invalid package: binding a\nb",
       "Invalid(\"binding a\\nb\")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    std::ostringstream shown;
    shown << c.error;
    // Streaming an error prints the display text, not the debug text.
    EXPECT_EQ(shown.str(), c.text);
    // The cause is the payload's own display text, without the variant's prefix; the schema enum's
    // cause is just the number.
    if (c.cause_text) {
      ASSERT_NE(c.error.cause(), nullptr);
      EXPECT_EQ(c.error.cause()->to_string(), c.cause_text);
    } else {
      EXPECT_EQ(c.error.cause(), nullptr);
    }
  }
}

TEST(PackageError, CauseIsTheWrappedPayload) {
  PackageError error = IoError::from_errno(ENOSPC);
  ASSERT_NE(error.io_error(), nullptr);
  // Both accessors return the same address, so the cause is the stored payload itself.
  EXPECT_EQ(error.cause(), error.io_error());
  EXPECT_EQ(error.io_error()->os_code(), ENOSPC);
  // Accessors for other variants return null rather than failing.
  EXPECT_EQ(error.capnp_error(), nullptr);
  EXPECT_EQ(error.invalid_message(), nullptr);
  EXPECT_EQ(*PackageError::invalid("x").invalid_message(), "x");
}

namespace {
std::expected<int, CapnpError> failing_write() { return std::unexpected(CapnpError("short write")); }
std::expected<int, PackageError> write_through() {
  // IPU_TRY returns the value or returns early with the error, converting the CapnpError to
  // PackageError on the way.
  int n = IPU_TRY(failing_write());
  return n;
}
}  // namespace

TEST(PackageError, WriterErrorsConvertToCapnp) {
  auto result = write_through();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PackageError::capnp("short write"));
  // Equality compares the variant as well as the text, so the same message as Invalid is unequal.
  EXPECT_NE(result.error(), PackageError::invalid("short write"));
}
