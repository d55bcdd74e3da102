/*
 * Checks how append_initial_segments turns one tile's entries of an initial-data table into
 * loadable segments. Entries of other tiles and empty entries are skipped. The remaining entries
 * are merged where they touch or overlap, and overlapping bytes must agree or the call fails,
 * naming the tile. Each merged range becomes a segment with flags 3, appended in address order
 * after any segments already present. Its bytes go into an application blob that identical
 * contents share.
 */
#include "lib/packaging/initial_data.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ipu_runtime;
using ipu_package::Application;
using ipu_package::Segment;

namespace {

// Returns count bytes counting up from first; the cast wraps past 0xFF.
std::vector<uint8_t> bytes_from(uint8_t first, std::size_t count) {
  std::vector<uint8_t> out(count);
  for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<uint8_t>(first + k);
  return out;
}

// Segments paired with the blob bytes each one points at, so tests can compare contents directly.
struct Loaded {
  std::vector<Segment> segments;
  std::vector<std::vector<uint8_t>> contents;  // each segment's blob bytes
};

// Starts from no segments and, after the call, reads back the blob of every appended segment; a
// failure becomes a failing expectation rather than an abort.
Loaded load(Application& app, const InitialDataTable& table, uint16_t tile) {
  Loaded out;
  const auto result = append_initial_segments(app, out.segments, table, tile);
  EXPECT_TRUE(result.has_value()) << result.error();
  for (const auto& s : out.segments) out.contents.push_back(app.blobs().at(s.blob).bytes);
  return out;
}

}  // namespace

TEST(InitialSegments, TouchingInitializersBecomeOneSegment) {
  Application app;
  // The entries are listed out of address order, yet the merged segment starts at 0x60000 and
  // holds the lower entry's bytes first.
  const InitialDataTable table = {{{4, 0x60008}, bytes_from(0x10, 8)}, {{4, 0x60000}, bytes_from(0x00, 8)}};
  const Loaded loaded = load(app, table, 4);
  ASSERT_EQ(loaded.segments.size(), 1u);
  const Segment& s = loaded.segments[0];
  EXPECT_EQ(s.address, 0x60000u);
  EXPECT_EQ(s.memory_size, 16u);
  EXPECT_EQ(s.file_size, 16u);
  EXPECT_EQ(s.blob_offset, 0u);
  EXPECT_EQ(s.flags, 3u);
  const std::vector<uint8_t> expected = {0, 1, 2, 3, 4, 5, 6, 7, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  EXPECT_EQ(loaded.contents[0], expected);
}

TEST(InitialSegments, SeparateRangesGiveSeparateSegmentsInAddressOrder) {
  Application app;
  const InitialDataTable table = {{{2, 0x60010}, {9, 9, 9, 9}}, {{2, 0x60000}, {1, 2, 3, 4}}};
  // The existing segment and blob 0 stay. The new segments take blobs 1 and 2, and 0x60000 comes
  // before 0x60010 although it is listed second.
  std::vector<Segment> segments = {Segment{0x58000, 16, 0, 0, 16, 7}};  // already there: kept, appended to
  app.add_blob(std::vector<uint8_t>(16, 0xEE));
  ASSERT_TRUE(append_initial_segments(app, segments, table, 2).has_value());
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0], (Segment{0x58000, 16, 0, 0, 16, 7}));
  EXPECT_EQ(segments[1], (Segment{0x60000, 4, 1, 0, 4, 3}));
  EXPECT_EQ(segments[2], (Segment{0x60010, 4, 2, 0, 4, 3}));
  EXPECT_EQ(app.blobs()[1].bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(app.blobs()[2].bytes, (std::vector<uint8_t>{9, 9, 9, 9}));
}

TEST(InitialSegments, OverlapsThatAgreeAreMerged) {
  Application app;
  // [0x60000, 0x60008) and [0x60004, 0x6000C) agree on 0x60004..0x60007; [0x60002, 0x60004) lies inside.
  const InitialDataTable table = {
      {{1, 0x60000}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{1, 0x60004}, {4, 5, 6, 7, 8, 9, 10, 11}},
      {{1, 0x60002}, {2, 3}},
  };
  // The merged range runs from 0x60000 to 0x6000C, 12 bytes, each byte taken from an entry that
  // covers it.
  const Loaded loaded = load(app, table, 1);
  ASSERT_EQ(loaded.segments.size(), 1u);
  EXPECT_EQ(loaded.segments[0].address, 0x60000u);
  EXPECT_EQ(loaded.segments[0].memory_size, 12u);
  EXPECT_EQ(loaded.contents[0], (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(InitialSegments, ConflictingBytesAreRefusedNamingTheTile) {
  struct Case {
    std::string name;
    InitialDataTable table;
  };
  // Each case fails with the same message wherever the disagreement lies. In the third case,
  // 0x61001 holds 2 in one entry and 3 in another, while the range at 0x60000 is fine.
  const std::vector<Case> cases = {
      {"overlap differs in its last byte", {{{300, 0x60000}, {0, 1, 2, 3, 4, 5, 6, 7}}, {{300, 0x60004}, {4, 5, 6, 0xFF}}}},
      {"nested range differs", {{{300, 0x60000}, {0, 1, 2, 3, 4, 5, 6, 7}}, {{300, 0x60002}, {2, 0}}}},
      // The conflict sits in the second merged range of the tile.
      {"second range", {{{300, 0x60000}, {1}}, {{300, 0x61000}, {1, 2}}, {{300, 0x61001}, {3}}}},
  };
  for (const auto& c : cases) {
    Application app;
    std::vector<Segment> segments;
    const auto result = append_initial_segments(app, segments, c.table, 300);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), Error::message("conflicting initializers on tile 300")) << c.name;
  }
}

TEST(InitialSegments, EmptyInitializersAndOtherTilesAreIgnored) {
  Application app;
  const InitialDataTable table = {
      {{7, 0x60000}, {1, 2, 3, 4}},
      {{7, 0x60004}, {}},  // empty, right after the first range
      {{7, 0x60008}, {5, 6, 7, 8}},
      {{7, 0x70000}, {}},  // empty alone
      {{6, 0x60004}, {0xAA, 0xBB, 0xCC, 0xDD}},  // another tile's bytes would join the two ranges
      {{8, 0x60000}, {0xFF}},                    // and this one would conflict
  };
  // The empty entry at 0x60004 touches the first range but does not bridge the gap up to 0x60008,
  // so two segments result.
  const Loaded loaded = load(app, table, 7);
  ASSERT_EQ(loaded.segments.size(), 2u);
  EXPECT_EQ(loaded.segments[0].address, 0x60000u);
  EXPECT_EQ(loaded.contents[0], (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(loaded.segments[1].address, 0x60008u);
  EXPECT_EQ(loaded.contents[1], (std::vector<uint8_t>{5, 6, 7, 8}));

  Application other;
  std::vector<Segment> none;
  // Tile 9 has no entries: the call succeeds, appends nothing and adds no blob.
  ASSERT_TRUE(append_initial_segments(other, none, table, 9).has_value());
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(other.blobs().empty());
}

TEST(InitialSegments, IdenticalContentsShareOneBlob) {
  Application app;
  // Tiles 0 and 1 carry the same four bytes and are loaded into one app, so the second load reuses
  // the first blob while each segment keeps its own address.
  const InitialDataTable table = {{{0, 0x60000}, {1, 2, 3, 4}}, {{1, 0x64000}, {1, 2, 3, 4}}};
  const Loaded first = load(app, table, 0);
  const Loaded second = load(app, table, 1);
  ASSERT_EQ(first.segments.size(), 1u);
  ASSERT_EQ(second.segments.size(), 1u);
  EXPECT_EQ(first.segments[0].blob, second.segments[0].blob);
  EXPECT_EQ(second.segments[0].address, 0x64000u);
  EXPECT_EQ(app.blobs().size(), 1u);
}

TEST(InitialSegments, RangeEndPastTheAddressSpaceIsRefused) {
  // The exclusive end must fit in 32 bits: 0xFFFFFFFC + 4 = 0x100000000 overflows, and so does
  // 0xFFFFFFFE + 4.
  for (const uint32_t address : {0xFFFFFFFCu, 0xFFFFFFFEu}) {
    Application app;
    std::vector<Segment> segments;
    const InitialDataTable table = {{{3, address}, {1, 2, 3, 4}}};
    const auto result = append_initial_segments(app, segments, table, 3);
    ASSERT_FALSE(result.has_value()) << address;
    EXPECT_EQ(result.error(), Error::message("initializer range overflow"));
  }
  // Ending at the last byte of the address space is fine.
  Application app;
  std::vector<Segment> segments;
  // 0xFFFFFFFB + 4 = 0xFFFFFFFF, which still fits in 32 bits.
  const InitialDataTable table = {{{3, 0xFFFFFFFB}, {1, 2, 3, 4}}};
  ASSERT_TRUE(append_initial_segments(app, segments, table, 3).has_value());
  EXPECT_EQ(segments.at(0).address, 0xFFFFFFFBu);
}
