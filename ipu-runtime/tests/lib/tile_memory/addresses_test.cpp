/*
 * Tests the tile-memory address helpers: rounding up and down to power-of-two alignments,
 * half-open allocation ranges, overlap of half-open ranges including empty ones, little-endian
 * serialization of words, and in-place patching of the low 20-bit immediate of a setzi word.
 * Rounding, ranges and patching report overflow or out-of-range input as an error, compared
 * through failure() with Error::message. Rounding up carries the caller's text in that error.
 */
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_compiler_testing/allocations.hpp"
#include "lib/tile_memory/addresses.hpp"
#include "support/failure.hpp"

using ipu_runtime::AddressRange;
using ipu_runtime::Error;
using ipu_runtime_testing::failure;

TEST(AlignUp, RoundsUpToThePowerOfTwo) {
  struct Case {
    uint32_t value, alignment, expected;
  };
  const Case cases[] = {
      {0x4C018, 0x4000, 0x50000},
      {0x50000, 0x4000, 0x50000},
      {0x59234, 8, 0x59238},
      {0x59238, 8, 0x59238},
      {0, 8, 0},
      {1, 1, 1},
      {0xFFFFFFF8, 8, 0xFFFFFFF8},
  };
  // The cases include already aligned values, which are returned unchanged, zero, alignment 1, and
  // 0xFFFFFFF8, which is aligned at the very top and does not overflow.
  for (const Case& c : cases) {
    auto rounded = ipu_runtime::align_up(c.value, c.alignment, "test overflow");
    ASSERT_TRUE(rounded) << c.value;
    EXPECT_EQ(*rounded, c.expected) << c.value;
  }
}

TEST(AlignUp, FailsInsteadOfWrappingPastTheTopOfTheAddressSpace) {
  // Rounding either value up to 8 would need 2^32 and wrap to 0, so it is refused with the
  // caller's message.
  for (uint32_t value : {0xFFFFFFF9u, 0xFFFFFFFFu}) {
    auto rounded = ipu_runtime::align_up(value, 8, "static host runtime address overflow");
    ASSERT_FALSE(rounded) << value;
    EXPECT_EQ(failure(rounded), Error::message("static host runtime address overflow"));
  }
  // Rounding this value up to 16 KiB would also need 2^32.
  EXPECT_FALSE(ipu_runtime::align_up(0xFFFFC001u, 0x4000, "x"));
}

TEST(AlignDown, ClearsTheLowBits) {
  EXPECT_EQ(ipu_runtime::align_down(0x4C018, 0x4000), 0x4C000u);
  EXPECT_EQ(ipu_runtime::align_down(0x50000, 0x4000), 0x50000u);
  EXPECT_EQ(ipu_runtime::align_down(0xFFFFFFFF, 8), 0xFFFFFFF8u);
}

TEST(AllocationRange, IsAddressToAddressPlusSize) {
  ipu_compiler::Allocation allocation = ipu_compiler_testing::home({.address = 0xA0000, .size = 0x100});
  EXPECT_EQ(ipu_runtime::allocation_range(allocation).value(), (AddressRange{0xA0000, 0xA0100}));

  allocation.address = 0xFFFFFF00;
  allocation.size = 0xFF;
  // With size 0xFF the end is 0xFFFFFFFF, the largest representable value; with size 0x100 the end
  // would be 2^32.
  EXPECT_EQ(ipu_runtime::allocation_range(allocation).value(), (AddressRange{0xFFFFFF00, 0xFFFFFFFF}));
  allocation.size = 0x100;
  EXPECT_EQ(failure(ipu_runtime::allocation_range(allocation)), Error::message("allocation address overflow"));
}

TEST(RangesOverlap, HalfOpenRanges) {
  struct Case {
    uint32_t left_start, left_end, right_start, right_end;
    bool overlap;
  };
  // Non-empty ranges overlap only when they share a byte. An empty range overlaps only when it
  // lies strictly inside the other.
  const Case cases[] = {
      {0, 4, 4, 8, false},  // touching
      {4, 8, 0, 4, false},
      {0, 5, 4, 8, true},  // one shared byte
      {4, 8, 0, 5, true},
      {6, 6, 4, 8, true},   // empty range strictly inside
      {4, 4, 4, 8, false},  // empty range at the other's start
      {8, 8, 4, 8, false},  // empty range at the other's end
      // An empty plan region at 0x58000 against a tensor holding it inside, and one ending there.
      {0x58000, 0x58000, 0x57000, 0x59000, true},
      {0x58000, 0x58000, 0x57000, 0x58000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipu_runtime::ranges_overlap(c.left_start, c.left_end, c.right_start, c.right_end), c.overlap)
        << c.left_start << ".." << c.left_end << " vs " << c.right_start << ".." << c.right_end;
  }
}

TEST(WordsToBytes, LittleEndianInOrder) {
  const std::vector<uint32_t> words = {0x01020304, 0xA0B0C0D0};
  // Each word is written least significant byte first, in input order, and no words give no bytes.
  EXPECT_EQ(ipu_runtime::words_to_bytes(words), (std::vector<uint8_t>{4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0}));
  EXPECT_TRUE(ipu_runtime::words_to_bytes({}).empty());
}

TEST(PatchSetziImmediate, ReplacesOnlyTheLow20Bits) {
  // Two words: a filler, then setzi m8, 1 (0x19800001); then 0xFFF00000 to show the top bits stay.
  std::vector<uint8_t> code = {0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x00, 0x80, 0x19, 0x00, 0x00, 0xF0, 0xFF};
  // The offset is the byte position of the word. At offset 8 the word 0xFFF00000 becomes
  // 0xFFF12345, so only the low 20 bits change.
  ASSERT_TRUE(ipu_runtime::patch_setzi_immediate(code, 4, 0xFFFFF));
  ASSERT_TRUE(ipu_runtime::patch_setzi_immediate(code, 8, 0x12345));
  EXPECT_EQ(code, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, 0xFF, 0xFF, 0x8F, 0x19, 0x45, 0x23, 0xF1, 0xFF}));
  ASSERT_TRUE(ipu_runtime::patch_setzi_immediate(code, 4, 0));
  EXPECT_EQ(std::vector<uint8_t>(code.begin() + 4, code.begin() + 8), (std::vector<uint8_t>{0, 0, 0x80, 0x19}));
}

TEST(PatchSetziImmediate, RefusesWideValuesAndSitesPastTheEnd) {
  const std::vector<uint8_t> original = {0x01, 0x00, 0x80, 0x19, 0x02, 0x00, 0x80, 0x19};
  struct Case {
    std::size_t offset;
    uint32_t value;
  };
  // Values wider than 20 bits are refused, as are offsets whose four bytes do not lie inside the
  // code. The largest size_t offset covers the case where offset + 4 would wrap.
  const Case cases[] = {
      {0, 0x100000}, {4, 0xFFFFFFFF}, {5, 1}, {8, 1}, {9, 1}, {std::numeric_limits<std::size_t>::max(), 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> code = original;
    auto patched = ipu_runtime::patch_setzi_immediate(code, c.offset, c.value);
    ASSERT_FALSE(patched) << c.offset << " " << c.value;
    EXPECT_EQ(failure(patched), Error::message("setzi patch is outside its encoding range"));
    // A refused patch leaves the code bytes untouched.
    EXPECT_EQ(code, original);
  }
}
