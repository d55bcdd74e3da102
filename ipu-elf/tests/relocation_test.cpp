// Relocations of the tile architecture.

#include <gtest/gtest.h>

#include "ipu_elf/relocation.hpp"

namespace ipu_elf {
namespace {

// Default base handed to apply_relocation. The type 6 and type 9 cases give values relative to it,
// so B + 16 means a difference of 16 from the base.
constexpr uint32_t B = 0x4C000;

// Encodes a word low byte first, so le32(0x11223344) gives {0x44, 0x33, 0x22, 0x11}. This matches
// the order in which 4-byte relocation types are expected to land in the image.
std::vector<uint8_t> le32(uint32_t w) {
  return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 24)};
}

using R = RelocationType;

// Builds the expected text for a value the type cannot hold. `reported` is lowercase hex with no
// leading zeros. For some failures it is the scaled quotient or the difference rather than the raw
// value: type 7 at 0x100000 reports 40000, and type 6 at B + 2 reports 2.
std::string unrepresentable(R type, std::string reported) {
  return "link error: unrepresentable relocation type " + std::to_string(static_cast<uint32_t>(type)) + " value 0x" +
         reported;
}

// Every case runs on an 8-byte image of 0xFF bytes (so kept bits show), or of 0x00 where `zero` is set.
struct Case {
  // Label shown by SCOPED_TRACE when a case fails.
  std::string what;
  R type;
  // Value being relocated, passed to apply_relocation as the symbol value.
  uint64_t value;
  // Byte offset into the 8-byte image. Some failing cases use offsets far past it.
  uint64_t offset;
  uint32_t base = B;
  std::vector<uint8_t> written = {};  // bytes expected at `offset`; the rest must stay as they were
  std::string error = {};             // display text of the expected failure
  // Selects a zero-filled image so that bits the relocation sets to 1 stand out. For example,
  // writing 0xFF at the last byte cannot be seen against 0xFF.
  bool zero = false;
};

TEST(ApplyRelocation, EdgeCases) {
  // Expected text when the bytes a type touches do not fit in the image. A 2-byte write at offset
  // 7 of 8 fails this way.
  const std::string outside = "link error: relocation outside section";
  // The cases pin down the order of the checks. A 16-bit value of 0x10000 at offset 7 reports the
  // value, not the bounds. Unknown types 10, 13, 18 and 255 are refused even at offset 1000. Type
  // 0 at offset 1000 succeeds and writes nothing. For type 9, B + 0x10004 gives quotient 0x4001:
  // its low 12 bits (0x001) go to bits 0-11 and its next 4 bits (0x4) to bits 16-19, while bits
  // 12-15 and 20-31 keep their 0xFF, giving 0xFFF4F001.
  const Case cases[] = {
      {"type 0 far past the end", R::None, 0x1234, 1000},
      {"type 1 at the last byte", R::Value8, 0xFF, 7, B, {0xFF}, "", true},
      {"type 1 too large", R::Value8, 0x100, 0, B, {}, unrepresentable(R::Value8, "100")},
      {"type 1 at the image length", R::Value8, 0x12, 8, B, {}, unrepresentable(R::Value8, "12")},
      {"type 2 one byte short", R::Value16, 0xFFFF, 7, B, {}, outside},
      {"type 2 value checked first", R::Value16, 0x10000, 7, B, {}, unrepresentable(R::Value16, "10000")},
      {"type 2", R::Value16, 0xBEEF, 6, B, {0xEF, 0xBE}},
      {"type 3 clears the low 20 bits", R::Immediate20, 0, 0, B, le32(0xFFF00000)},
      {"type 3 at 2^20", R::Immediate20, 0x100000, 0, B, {}, unrepresentable(R::Immediate20, "100000")},
      {"type 3 value", R::Immediate20, 0xABCDE, 4, B, le32(0xABCDE), "", true},
      {"type 3 word past the end", R::Immediate20, 0, 5, B, {}, outside},
      {"type 4 at 2^32", R::Value32, 0x100000000, 0, B, {}, unrepresentable(R::Value32, "100000000")},
      {"type 4", R::Value32, 0xDEADBEEF, 4, B, le32(0xDEADBEEF)},
      {"type 4 past the end", R::Value32, 1, 5, B, {}, outside},
      {"type 5 writes eight bytes", R::Value64, 0x0123456789ABCDEF, 0, B, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
      {"type 5 past the end", R::Value64, 0, 1, B, {}, outside},
      {"type 6", R::BaseWordOffset16, B + 16, 0, B, {4, 0}},
      {"type 6 difference not a multiple of 4", R::BaseWordOffset16, B + 2, 0, B, {}, unrepresentable(R::BaseWordOffset16, "2")},
      {"type 6 below the base", R::BaseWordOffset16, B - 4, 0, B, {}, unrepresentable(R::BaseWordOffset16, "4bffc")},
      {"type 6 quotient too large", R::BaseWordOffset16, B + 0x40000, 0, B, {}, unrepresentable(R::BaseWordOffset16, "10000")},
      {"type 7 end of tile memory", R::WordAddress18, 0xE8000, 0, B, le32(0xFFFC0000 | (0xE8000 / 4))},
      {"type 7 quotient too large", R::WordAddress18, 0x100000, 0, B, {}, unrepresentable(R::WordAddress18, "40000")},
      {"type 7 unaligned", R::WordAddress18, B + 2, 0, B, {}, unrepresentable(R::WordAddress18, "4c002")},
      {"type 8 accepts 2^20", R::WordAddress19, 0x100000, 0, B, le32(0xFFF80000 | 0x40000)},
      {"type 8 quotient too large", R::WordAddress19, 0x200000, 0, B, {}, unrepresentable(R::WordAddress19, "80000")},
      {"type 9 splits the quotient", R::BaseWordOffsetSplit, B + 0x10004, 0, B, le32(0xFFF4F001)},
      {"type 9 unaligned base truncates", R::BaseWordOffsetSplit, B + 8, 0, B + 2, le32(1), "", true},
      {"type 9 unaligned value", R::BaseWordOffsetSplit, B + 6, 0, B, {}, unrepresentable(R::BaseWordOffsetSplit, "4c006")},
      {"type 9 below the base", R::BaseWordOffsetSplit, B - 4, 0, B, {}, unrepresentable(R::BaseWordOffsetSplit, "4bffc")},
      {"type 9 quotient too large", R::BaseWordOffsetSplit, B + 0x40000, 0, B, {}, unrepresentable(R::BaseWordOffsetSplit, "10000")},
      {"type 9 word past the end", R::BaseWordOffsetSplit, B, 6, B, {}, outside},
      {"type 14", R::Scaled16By8, 8 * 0x9801, 0, B, {0x01, 0x98}},
      {"type 14 unaligned", R::Scaled16By8, B + 4, 0, B, {}, unrepresentable(R::Scaled16By8, "4c004")},
      {"type 14 quotient too large", R::Scaled16By8, 8 * 0x10000, 0, B, {}, unrepresentable(R::Scaled16By8, "10000")},
      {"type 15", R::Scaled16By16, 16 * 3, 2, B, {3, 0}},
      {"type 15 unaligned", R::Scaled16By16, 8, 0, B, {}, unrepresentable(R::Scaled16By16, "8")},
      {"type 15 quotient too large", R::Scaled16By16, 16 * 0x10000, 0, B, {}, unrepresentable(R::Scaled16By16, "10000")},
      {"type 16", R::Scaled16By32, 32 * 0xFFFF, 0, B, {0xFF, 0xFF}, "", true},
      {"type 16 quotient too large", R::Scaled16By32, 32 * 0x10000, 0, B, {}, unrepresentable(R::Scaled16By32, "10000")},
      {"type 16 past the end", R::Scaled16By32, 32, 7, B, {}, outside},
      {"type 17 clears the low 21 bits", R::Immediate21, 0, 0, B, le32(0xFFE00000)},
      {"type 17 at 2^21", R::Immediate21, 0x200000, 0, B, {}, unrepresentable(R::Immediate21, "200000")},
      {"type 10", R{10}, 0, 0, B, {}, "link error: unknown Colossus relocation 10"},
      {"type 13", R{13}, 0, 1000, B, {}, "link error: unknown Colossus relocation 13"},
      {"type 18", R{18}, 0x100000000, 1000, B, {}, "link error: unknown Colossus relocation 18"},
      {"type 255", R{255}, 4, 0, B, {}, "link error: unknown Colossus relocation 255"},
  };
  // Each case either fails with an exact Link error and leaves the image unchanged, or changes
  // only the `written` bytes at `offset`.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> before(8, c.zero ? 0x00 : 0xFF);
    std::vector<uint8_t> image = before;
    // The type goes in as a plain number, so unlisted values such as R{255} reach the function's
    // own check.
    const auto result = apply_relocation(image, c.offset, static_cast<uint32_t>(c.type), c.value, c.base);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ElfError::Kind::Link);
      EXPECT_EQ(result.error().to_string(), c.error);
      // A failed relocation must not have written any byte, including partial writes before a
      // check.
      EXPECT_EQ(image, before);
      continue;
    }
    // Streaming the error prints its text if a case expected to succeed fails instead.
    ASSERT_TRUE(result.has_value()) << result.error();
    std::vector<uint8_t> expected = before;
    // Every success case keeps offset + written within 8 bytes, so this copy stays in bounds.
    std::copy(c.written.begin(), c.written.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.offset));
    EXPECT_EQ(image, expected);
  }
}

// read_u32 at 1 takes bytes 1-4 of the five, low byte first, giving 0x05040302. At 2 only three
// bytes remain, so it fails. UINT64_MAX - 1 checks that offset + 4 is not allowed to wrap around
// to a small number. write at 4 needs 6 bytes and fails with the image unchanged. An empty span at
// offset 5, equal to the size, is accepted.
TEST(ApplyRelocation, BoundedAccessors) {
  std::vector<uint8_t> image{1, 2, 3, 4, 5};
  EXPECT_EQ(read_u32(image, 1).value(), 0x05040302u);
  EXPECT_EQ(read_u32(image, 2).error().to_string(), "link error: relocation outside section");
  EXPECT_FALSE(read_u32(image, UINT64_MAX - 1).has_value());

  const std::vector<uint8_t> two{9, 9};
  EXPECT_FALSE(write(image, 4, two).has_value());
  EXPECT_FALSE(write(image, UINT64_MAX, two).has_value());
  EXPECT_EQ(image, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(write(image, 3, two).has_value());
  EXPECT_EQ(image, (std::vector<uint8_t>{1, 2, 3, 9, 9}));
  EXPECT_TRUE(write(image, 5, std::span<const uint8_t>{}).has_value());
}

}  // namespace
}  // namespace ipu_elf
