/*
 * Tests Application::tile_image. It lays a tile's segments into one zero-filled buffer that runs
 * from the lowest segment address to the highest segment end, and copies each segment's file bytes
 * from its blob. A two-segment fixture with a hand-computed image covers placement. Other tests
 * cover empty segments, the trace log, unknown and segment-less tiles, segments that validation
 * would refuse, and a repeated tile id.
 */
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ipu_common/log.hpp"
#include "ipu_package/application.hpp"

using namespace ipu_package;
using namespace ipu_package::test;

namespace {

// Tile 3: an 8-byte entry stub at 0x4C010 and a 16-byte segment at 0x50000 with 4 content bytes taken
// from offset 2 of a second blob.
Application two_segments(bool reversed = false) {
  Application app;
  size_t stub = app.add_blob(counting_bytes(8, 0x10));
  size_t data = app.add_blob(counting_bytes(8, 0xA0));
  // The second segment's memory size is 16 but only 4 file bytes are copied, starting at blob
  // offset 2, so its last 12 bytes stay zero.
  std::vector<Segment> segments{segment(0x4C010, 8, stub, 8), segment(0x50000, 16, data, 4, 2)};
  // Reversing the segments checks that the image does not depend on the order segments are listed
  // in.
  if (reversed) std::reverse(segments.begin(), segments.end());
  app.tiles.push_back(tile(2));
  app.tiles.push_back(tile(3, segments));
  return app;
}

Bytes expected_two_segment_image(size_t leading_zeros = 0) {
  // The base is 0x4C010 and the highest end is 0x50000 + 16 = 0x50010, so the image is 0x4000
  // bytes. The data segment lands at 0x50000 - 0x4C010 = 0x3FF0.
  Bytes image(leading_zeros + 0x4000, 0);
  Bytes stub = counting_bytes(8, 0x10);
  std::copy(stub.begin(), stub.end(), image.begin() + leading_zeros);
  // Starting the count at 0xA2 matches reading from offset 2 of a blob that counts from 0xA0.
  Bytes data = counting_bytes(4, 0xA2);
  std::copy(data.begin(), data.end(), image.begin() + leading_zeros + 0x3FF0);
  return image;
}

}  // namespace

TEST(TileImage, SegmentsInPlaceAndZerosElsewhere) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    Application app = two_segments(reversed);
    ASSERT_TRUE(app.validate());
    auto image = app.tile_image(3);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->size(), 0x4000u);
    EXPECT_EQ(*image, expected_two_segment_image());
  }
}

TEST(TileImage, EmptySegmentMovesTheBase) {
  Application app = two_segments();
  // A segment with no bytes at 0x4C000 still lowers the base by 0x10, so the image grows by 16
  // leading zeros to 0x4010 bytes.
  app.tiles[1].segments.push_back(segment(0x4C000, 0));
  ASSERT_TRUE(app.validate());
  auto image = app.tile_image(3);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, expected_two_segment_image(16));
}

TEST(TileImage, SingleSegmentIsItsBytes) {
  Application app;
  size_t blob = app.add_blob(counting_bytes(8, 1));
  app.tiles.push_back(tile(0, {segment(0x4C010, 8, blob, 8)}));
  EXPECT_EQ(app.tile_image(0), counting_bytes(8, 1));
}

TEST(TileImage, LogsTheBaseAndSize) {
  ipu_common::log::ScopedCapture capture;
  Application app = two_segments();
  ASSERT_TRUE(app.tile_image(3));
  auto events = capture.sink().with_message("reconstructing tile image");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->level, ipu_common::log::Level::Trace);
  EXPECT_EQ(events[0]->target, "ipu_package");
  EXPECT_EQ(events[0]->value("physical_tile"), "3");
  // The base is logged in lowercase hex and the size in decimal: 16384 is 0x4000.
  EXPECT_EQ(events[0]->value("load_base"), "0x4c010");
  EXPECT_EQ(events[0]->value("image_bytes"), "16384");
}

TEST(TileImage, RefusesUnknownTilesAndTilesWithoutSegments) {
  Application app = two_segments();
  EXPECT_EQ(app.tile_image(7).error().to_string(), "invalid package: unknown tile 7");
  // Tile 2 exists but has no segments, which gets its own message distinct from an unknown tile.
  EXPECT_EQ(app.tile_image(2).error().to_string(), "invalid package: tile has no loadable segments");
}

// The image must never be sized or filled from a segment that validation would refuse, even when the
// caller skipped validation: each of these would read outside a blob or write outside the image.
TEST(TileImage, UnvalidatedSegmentsAreRefusedNotTrusted) {
  // Each case is a different out-of-bounds segment, yet tile_image reports all of them, including
  // the 32-bit wrap that validate reports as an address overflow, with the single message "invalid
  // segment on tile N".
  struct Case {
    const char* name;
    Segment bad;
  } cases[] = {
      {"blob index past the blobs", segment(0x50000, 16, 2, 16)},
      {"blob range past the blob", segment(0x50000, 16, 1, 8, 4)},
      {"blob range overflowing 64 bits", segment(0x50000, 16, 1, 8, ~uint64_t{0} - 2)},
      {"file size above memory size", segment(0x50000, 4, 1, 8)},
      {"below the window", segment(0x4B000, 16, 1, 8)},
      {"past the window", segment(0xE7FF8, 16, 1, 8)},
      {"end wrapping in 32 bits", segment(0xFFFFFFF0, 0x20, 1, 8)},
      {"size of 4 GiB", segment(0x4C000, 0xFFFFFFFF, 1, 8)},
  };
  // A fresh application per case keeps one bad segment from masking the next. The bad segment is
  // appended after two good ones, so the check cannot stop at the first segment.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = two_segments();
    app.tiles[1].segments.push_back(c.bad);
    auto image = app.tile_image(3);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), PackageError::invalid("invalid segment on tile 3"));
  }
}

TEST(TileImage, FirstTileWithTheIdAndLaterSegmentsWin) {
  Application app;
  size_t ones = app.add_blob(Bytes(8, 1));
  size_t twos = app.add_blob(Bytes(4, 2));
  // The two segments overlap at 0x50004..0x50008, which tile_image accepts without the overlap
  // check validate performs. The later segment's bytes overwrite the earlier ones there.
  app.tiles.push_back(tile(5, {segment(0x50000, 8, ones, 8), segment(0x50004, 0x10, twos, 4)}));
  app.tiles.push_back(tile(5, {segment(0x60000, 4)}));
  // The image is 0x50014 - 0x50000 = 20 bytes: four 1s, four 2s from the later segment, and twelve
  // zeros. Nothing of the second tile 5 at 0x60000 appears, because only the first tile with the
  // id is used.
  EXPECT_EQ(app.tile_image(5), (Bytes{1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}
