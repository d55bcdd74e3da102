/*
 * Checks each ElfError variant three ways: its kind, its display text and its debug text. The
 * display text is a kind label such as "link error: " followed by the message, and both to_string
 * and stream insertion produce it. The debug text names the variant and quotes its payload. The
 * second test checks which cause accessor returns non-null for wrapped object, I/O and JSON
 * errors.
 */
#include <gtest/gtest.h>

#include "ipu_elf/error.hpp"

namespace ipu_elf {
namespace {

TEST(ElfError, DisplayAndDebugForms) {
  struct Case {
    ElfError error;
    ElfError::Kind kind;
    std::string display;
    std::string debug;
  };
  // In the debug form the payload is written as a quoted, escaped string, so the link case's
  // embedded quote and trailing newline come out as \" and \n.
  const Case cases[] = {
      {ElfError::tool("popc exited with exit status: 1"), ElfError::Kind::Tool,
       "tool failed: popc exited with exit status: 1", "Tool(\"popc exited with exit status: 1\")"},
      {ElfError::link("duplicate symbol \"a\"\n"), ElfError::Kind::Link, "link error: duplicate symbol \"a\"\n",
       "Link(\"duplicate symbol \\\"a\\\"\\n\")"},
      {ObjectError{"not an ELF file"}, ElfError::Kind::Object, "object error: not an ELF file",
       "Object(ObjectError(\"not an ELF file\"))"},
      {JsonError{"bad"}, ElfError::Kind::Json, "JSON error: bad", "Json(JsonError(\"bad\"))"},
      {IoError::from_errno("start /sdk/bin/popc", 2), ElfError::Kind::Io,
       "I/O error: start /sdk/bin/popc: No such file or directory (os error 2)",
       "Io(IoError { context: \"start /sdk/bin/popc\", code: 2, message: \"No such file or directory\" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // Streaming must yield exactly the display text, so logs and assertions can use either form.
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.display);
  }
}

TEST(ElfError, WrappingVariantsExposeTheirCause) {
  const ElfError io = IoError::from_errno("read x", 13);
  ASSERT_NE(io.io_cause(), nullptr);
  EXPECT_EQ(io.io_cause()->code, 13);
  EXPECT_EQ(io.object_cause(), nullptr);

  const ElfError object = ObjectError{"short"};
  ASSERT_NE(object.object_cause(), nullptr);
  EXPECT_EQ(object.object_cause()->message, "short");
  EXPECT_EQ(object.io_cause(), nullptr);

  const ElfError json = JsonError{"j"};
  ASSERT_NE(json.json_cause(), nullptr);

  // A tool error wraps no cause, so all three accessors return null and its message is reached
  // only through text().
  const ElfError tool = ElfError::tool("t");
  EXPECT_EQ(tool.io_cause(), nullptr);
  EXPECT_EQ(tool.object_cause(), nullptr);
  EXPECT_EQ(tool.json_cause(), nullptr);
  EXPECT_EQ(tool.text(), "t");
}

}  // namespace
}  // namespace ipu_elf
