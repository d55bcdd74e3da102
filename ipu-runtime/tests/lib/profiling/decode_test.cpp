/*
 * Tests for ProfileLayout::decode, which reads 32-bit little-endian cycle words from a host result
 * buffer and pairs them with each tile's profile steps. Each tile's words start at the layout's
 * output offset plus the tile's own file offset. Tiles whose last field is true read one more
 * stamp than they have steps, and each step ends where the next one starts. Other tiles read a
 * start and end word per step. Decoding checks the offset and every tile range against the buffer
 * length, ignores trailing bytes, and returns an error instead of a report as soon as one tile
 * does not fit.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_runtime/profiling.hpp"

using namespace ipu_runtime;
using ipu_package::CycleSample;
using ipu_package::ProfileStep;
using ipu_package::ProfileStepKind;

namespace {

// Phase and metadata are fixed functions of the index, so calling step again with the same
// arguments rebuilds exactly the step the layout holds, and the expected samples can be written
// out independently.
ProfileStep step(uint32_t index, std::string operation) {
  ProfileStep s;
  s.local_index = index;
  s.phase = 10 + index;
  s.operation = std::move(operation);
  s.kind = ProfileStepKind::Compute;
  s.metadata = {{"role", "lhs"}};
  return s;
}

// Emits each value low byte first, so 0x04030201 becomes 01 02 03 04, which is the byte order
// decode has to read back.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> bytes;
  for (uint32_t v : values)
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
  return bytes;
}

// Takes the first vector by value so it can append to that copy and return it without another
// copy.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(ProfileDecode, BoundaryStampsCloseOneStepAndOpenTheNext) {
  const ProfileLayout layout{0, {ProfileTileLayout{37, 0, {step(0, "a"), step(1, "b")}, true}}};
  // Three stamps cover two steps: "a" runs from 100 to 250 and "b" from 250 to 400, sharing the
  // middle stamp.
  const auto report = layout.decode(words({100, 250, 400}), 1500000000);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->clock_hz, 1500000000u);
  ASSERT_EQ(report->tiles.size(), 1u);
  EXPECT_EQ(report->tiles[0].physical_tile, 37u);
  EXPECT_EQ(report->tiles[0].samples, (std::vector<CycleSample>{{step(0, "a"), 100, 250}, {step(1, "b"), 250, 400}}));
}

TEST(ProfileDecode, PairSamplesAreStartAndEndWords) {
  const ProfileLayout layout{0, {ProfileTileLayout{5, 0, {step(0, "a"), step(1, "b")}, false}}};
  // Four words give two independent pairs, (10, 20) and (30, 45), with no shared edge between the
  // steps.
  const auto report = layout.decode(words({10, 20, 30, 45}), 7);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->clock_hz, 7u);
  EXPECT_EQ(report->tiles[0].samples, (std::vector<CycleSample>{{step(0, "a"), 10, 20}, {step(1, "b"), 30, 45}}));
}

TEST(ProfileDecode, OffsetsAndLittleEndianWords) {
  // Ten bytes of other host outputs, then two tiles: pairs at file offset 0, boundary stamps at 8.
  const std::vector<uint8_t> before(10, 0xEE);
  // The pair tile's two words sit at bytes 10 to 17, which is output offset 10 plus file offset 0.
  // The boundary tile's three words sit at bytes 18 to 29, which is 10 plus 8.
  const std::vector<uint8_t> output =
      concat(concat(before, words({0x04030201, 0xFFFFFFFF})), words({0x80000000, 5, 3}));
  const ProfileLayout layout{10,
                             {ProfileTileLayout{1471, 0, {step(0, "graph")}, false},
                              ProfileTileLayout{0, 8, {step(0, "x"), step(1, "y")}, true}}};
  const auto report = layout.decode(output, 1);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->tiles.size(), 2u);
  EXPECT_EQ(report->tiles[0].physical_tile, 1471u);
  EXPECT_EQ(report->tiles[0].samples, (std::vector<CycleSample>{{step(0, "graph"), 0x04030201, 0xFFFFFFFF}}));
  EXPECT_EQ(report->tiles[1].physical_tile, 0u);
  // Stamps are taken as they stand, also when the end is below the start.
  EXPECT_EQ(report->tiles[1].samples, (std::vector<CycleSample>{{step(0, "x"), 0x80000000, 5}, {step(1, "y"), 5, 3}}));
}

TEST(ProfileDecode, ExactLengthDecodesAndOneByteShortFails) {
  const ProfileLayout layout{
      4, {ProfileTileLayout{1, 0, {step(0, "a")}, false}, ProfileTileLayout{2, 8, {step(0, "b"), step(1, "c")}, true}}};
  // 4 + 8 + 12 bytes.
  std::vector<uint8_t> output = concat(std::vector<uint8_t>(4, 0), words({1, 2, 3, 4, 5}));
  EXPECT_TRUE(layout.decode(output, 1));
  std::vector<uint8_t> extra = output;
  extra.resize(extra.size() + 3, 0xAB);
  const auto with_extra = layout.decode(extra, 1);
  ASSERT_TRUE(with_extra);
  EXPECT_EQ(*with_extra, *layout.decode(output, 1));  // trailing bytes are ignored
  // Dropping one byte leaves 23, so the second tile's 12-byte range starting at 4 + 8 = 12 now
  // ends one byte past the buffer.
  output.pop_back();
  const auto short_by_one = layout.decode(output, 1);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().to_string(), "profile tile range exceeds host result");
}

TEST(ProfileDecode, TilesWithoutSteps) {
  // Boundary stamps still need the opening word; pairs need nothing.
  const ProfileLayout boundary{0, {ProfileTileLayout{3, 0, {}, true}}};
  // A boundary tile with no steps still reads its single opening stamp, so four bytes are enough.
  const auto four = boundary.decode(words({9}), 1);
  ASSERT_TRUE(four);
  EXPECT_TRUE(four->tiles[0].samples.empty());
  EXPECT_EQ(four->tiles[0].physical_tile, 3u);
  // Three bytes cannot hold that one opening word.
  const auto three = boundary.decode(std::vector<uint8_t>(3, 0), 1);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().to_string(), "profile tile range exceeds host result");

  const ProfileLayout pairs{5, {ProfileTileLayout{3, 0, {}, false}}};
  // A pair tile with no steps needs zero bytes, so a buffer exactly as long as the output offset
  // decodes.
  const auto empty = pairs.decode(std::vector<uint8_t>(5, 0), 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->tiles.size(), 1u);
}

TEST(ProfileDecode, OutputOffsetBeyondTheHostResult) {
  const ProfileLayout at_end{6, {}};
  // An output offset equal to the buffer length is accepted when there are no tiles to read.
  const auto ok = at_end.decode(std::vector<uint8_t>(6, 0), 1);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->tiles.empty());
  const ProfileLayout past{7, {ProfileTileLayout{3, 0, {}, false}}};
  // Offset 7 lies past a 6-byte buffer, and the offset error is reported rather than the
  // tile-range error.
  const auto failed = past.decode(std::vector<uint8_t>(6, 0), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "profile output offset exceeds host result");
}

TEST(ProfileDecode, RangesThatWrapAreRefused) {
  // A file offset near the top of the address space must not wrap around into the buffer.
  const ProfileLayout layout{0, {ProfileTileLayout{3, SIZE_MAX - 3, {step(0, "a")}, false}}};
  const auto failed = layout.decode(words({1, 2}), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "profile tile range exceeds host result");
}

TEST(ProfileDecode, TheFirstFailingTileEndsDecoding) {
  const ProfileLayout layout{
      0, {ProfileTileLayout{1, 0, {step(0, "a")}, false}, ProfileTileLayout{2, 8, {step(0, "b")}, false}}};
  // The first tile fits in bytes 0 to 7, but the second tile needs bytes 8 to 15 of a 12-byte
  // buffer, so the whole decode fails and no partial report comes back.
  const auto failed = layout.decode(words({1, 2, 3}), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "profile tile range exceeds host result");
}
