/*
 * Tests the blocked-matrix helpers. block_coordinates maps the n-th stored element of a block to
 * its row and column for each BlockLayout. block_binding turns placements into file slices on
 * physical tiles. blocked_matrix writes a little-endian image of the blocks. Expected images come
 * from independent nested-loop models of each order, filled with `numbered` values, so any
 * misplaced element shows up as a wrong number.
 */
#include "ipu_runtime/blocked_data.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

using ipu_compiler::BlockPlacement;
using ipu_package::RegionSlice;
using ipu_runtime::block_binding;
using ipu_runtime::block_binding_typed;
using ipu_runtime::block_coordinates;
using ipu_runtime::BlockCoordinates;
using ipu_runtime::BlockLayout;
using ipu_runtime::blocked_matrix;

namespace {

// Column offset within a 16-column strip of the m-th element stored by the AmpB and AmpC orders;
// the position cases below check these entries through block_coordinates.
constexpr std::array<uint16_t, 16> kPermuted = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

// Tile and address default to 0 for tests that only care about shape and order.
BlockPlacement block(uint16_t row_start, uint16_t rows, uint16_t column_start, uint16_t columns, uint16_t tile = 0,
                     uint32_t address = 0) {
  BlockPlacement placement;
  placement.tile = tile;
  placement.address = address;
  placement.row_start = row_start;
  placement.rows = rows;
  placement.column_start = column_start;
  placement.columns = columns;
  return placement;
}

// Distinct and exact in single precision for every coordinate used here.
float numbered(uint16_t row, uint16_t column) { return static_cast<float>(1 + row * 1000 + column); }

// Reassembles each group of four bytes, lowest first, into a float; trailing bytes beyond a
// multiple of four are dropped.
std::vector<float> floats(const std::vector<uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint32_t bits = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 |
                          uint32_t{bytes[4 * i + 2]} << 16 | uint32_t{bytes[4 * i + 3]} << 24;
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

// The orders as their descriptions put them, walked with nested loops.
void amp_a(std::vector<float>& out, const BlockPlacement& p, uint16_t f) {
  // Strips of `f` columns; each strip walks every row and stores that row's `f` columns side by
  // side. Example with f = 8 and a 2 x 16 block: row 0 columns 0..7, row 1 columns 0..7, then row
  // 0 columns 8..15. A partial strip left over from the integer division is not modelled.
  for (uint16_t strip = 0; strip < p.columns / f; ++strip)
    for (uint16_t r = 0; r < p.rows; ++r)
      for (uint16_t j = 0; j < f; ++j)
        out.push_back(numbered(p.row_start + r, p.column_start + strip * f + j));
}

// Within each 16-column strip, rows go in tiles of `e`. For each of the 16 permuted columns, the
// tile's `e` rows are stored one after another. Example with e = 8: index 8 is row 0, column
// kPermuted[1] = 1, and index 16 is row 0, column kPermuted[2] = 8, matching the position cases.
void amp_b(std::vector<float>& out, const BlockPlacement& p, uint16_t e) {
  for (uint16_t strip = 0; strip < p.columns / 16; ++strip)
    for (uint16_t row_tile = 0; row_tile < p.rows / e; ++row_tile)
      for (uint16_t m = 0; m < 16; ++m)
        for (uint16_t i = 0; i < e; ++i)
          out.push_back(numbered(p.row_start + row_tile * e + i, p.column_start + strip * 16 + kPermuted[m]));
}

// Each row of a 16-column strip stores its 16 columns in kPermuted order. With 16 rows, index 16
// is therefore row 1, column 0.
void amp_c(std::vector<float>& out, const BlockPlacement& p) {
  for (uint16_t strip = 0; strip < p.columns / 16; ++strip)
    for (uint16_t r = 0; r < p.rows; ++r)
      for (uint16_t m = 0; m < 16; ++m)
        out.push_back(numbered(p.row_start + r, p.column_start + strip * 16 + kPermuted[m]));
}

// On failure it records a non-fatal failure and returns an empty image, so the following
// comparison fails instead of dereferencing an error.
std::vector<uint8_t> image_of(const std::vector<BlockPlacement>& placements, BlockLayout layout) {
  auto image = blocked_matrix(placements, layout, numbered);
  EXPECT_TRUE(image) << image.error();
  return image ? *image : std::vector<uint8_t>{};
}

}  // namespace

// Columns are fixed at 64. Example trace: for AmpA8 with 13 rows, one strip holds 13 * 8 = 104
// elements, so index 103 is row 12, column 7, and index 104 starts the next strip at row 0, column
// 8.
TEST(BlockCoordinates, PositionsOfStoredElements) {
  struct Case {
    BlockLayout layout;
    uint16_t rows;
    uint16_t index;
    BlockCoordinates at;
  };
  using enum BlockLayout;
  std::vector<Case> cases = {
      {AmpA8, 16, 8, {1, 0}},    {AmpA8, 16, 128, {0, 8}},
      {AmpB8x16, 16, 8, {0, 1}}, {AmpB8x16, 16, 16, {0, 8}}, {AmpB8x16, 16, 128, {8, 0}}, {AmpB8x16, 16, 32, {0, 2}},
      {AmpC16, 16, 0, {0, 0}},   {AmpC16, 16, 1, {0, 1}},    {AmpC16, 16, 2, {0, 8}},     {AmpC16, 16, 3, {0, 9}},
      {AmpC16, 16, 16, {1, 0}},
      // Blocks that are not square, so that rows and columns cannot stand in for each other.
      {AmpA8, 13, 103, {12, 7}},     {AmpA8, 13, 104, {0, 8}},       {AmpA8, 13, 831, {12, 63}},
      {AmpA16, 13, 15, {0, 15}},     {AmpA16, 13, 16, {1, 0}},       {AmpA16, 13, 207, {12, 15}},
      {AmpA16, 13, 208, {0, 16}},
      {AmpB8x16, 24, 9, {1, 1}},     {AmpB8x16, 24, 135, {15, 0}},   {AmpB8x16, 24, 136, {8, 1}},
      {AmpB8x16, 24, 256, {16, 0}},  {AmpB8x16, 24, 384, {0, 16}},
      {AmpB16x16, 32, 16, {0, 1}},   {AmpB16x16, 32, 17, {1, 1}},    {AmpB16x16, 32, 32, {0, 8}},
      {AmpB16x16, 32, 256, {16, 0}}, {AmpB16x16, 32, 512, {0, 16}},  {AmpB16x16, 32, 1023, {31, 31}},
      {AmpC16, 2, 18, {1, 8}},       {AmpC16, 2, 32, {0, 16}},       {AmpC16, 2, 47, {0, 31}},
  };
  // The first eight elements run along row 0 in AmpA8 but down column 0 in AmpB8x16.
  for (uint16_t n = 0; n < 8; ++n) {
    cases.push_back({AmpA8, 16, n, {0, n}});
    cases.push_back({AmpB8x16, 16, n, {n, 0}});
  }
  // For AmpC16 with one row, index m is just column kPermuted[m]. For AmpB16x16, 16 rows are
  // stored per column, so each multiple of 16 moves on to the next permuted column.
  for (uint16_t m = 0; m < 16; ++m) {
    cases.push_back({AmpC16, 1, m, {0, kPermuted[m]}});
    cases.push_back({AmpB16x16, 16, static_cast<uint16_t>(16 * m), {0, kPermuted[m]}});
  }
  for (const Case& c : cases) {
    auto at = block_coordinates(c.layout, c.rows, 64, c.index);
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(*at, c.at) << "layout " << int(c.layout) << ", rows " << c.rows << ", index " << c.index << ": got ("
                         << at->row << ", " << at->column << ")";
  }
}

// Each index below rows * columns must land inside the block, and every cell must be hit exactly
// once. Non-square blocks and partial row counts are included.
TEST(BlockCoordinates, OrdersAreBijectionsOntoTheirBlocks) {
  struct Shape {
    BlockLayout layout;
    uint16_t rows;
    uint16_t columns;
  };
  using enum BlockLayout;
  const Shape shapes[] = {{AmpA8, 13, 64},    {AmpA8, 1, 8},       {AmpA16, 13, 64},     {AmpA16, 64, 16},
                          {AmpB8x16, 64, 64}, {AmpB8x16, 24, 48},  {AmpB16x16, 48, 32},  {AmpC16, 13, 64},
                          {AmpC16F16, 5, 32}};
  for (const Shape& s : shapes) {
    std::vector<int> seen(size_t{s.rows} * s.columns, 0);
    for (uint32_t n = 0; n < seen.size(); ++n) {
      auto at = block_coordinates(s.layout, s.rows, s.columns, static_cast<uint16_t>(n));
      ASSERT_TRUE(at);
      ASSERT_LT(at->row, s.rows);
      ASSERT_LT(at->column, s.columns);
      ++seen[size_t{at->row} * s.columns + at->column];
    }
    for (int count : seen) ASSERT_EQ(count, 1) << "layout " << int(s.layout) << " " << s.rows << "x" << s.columns;
  }
}

// AmpC16F16 must place elements exactly as AmpC16 does. For every layout, a column count of 16 or
// 4096 gives the same coordinates.
TEST(BlockCoordinates, ColumnsDoNotMatterAndBothCOrdersAgree) {
  for (uint16_t rows : {uint16_t{16}, uint16_t{13}, uint16_t{2}}) {
    for (uint16_t n = 0; n < 2048; ++n) {
      auto c16 = block_coordinates(BlockLayout::AmpC16, rows, 128, n);
      auto f16 = block_coordinates(BlockLayout::AmpC16F16, rows, 128, n);
      ASSERT_TRUE(c16 && f16);
      ASSERT_EQ(*c16, *f16) << rows << " " << n;
    }
  }
  for (auto layout : {BlockLayout::AmpA8, BlockLayout::AmpA16, BlockLayout::AmpB8x16, BlockLayout::AmpB16x16,
                      BlockLayout::AmpC16}) {
    for (uint16_t n = 0; n < 1024; ++n)
      ASSERT_EQ(block_coordinates(layout, 16, 16, n).value(), block_coordinates(layout, 16, 4096, n).value());
  }
}

// AmpB needs at least one full row tile (8 or 16 rows), and the others need at least one row. Rows
// times strip width must stay below 65536: 8191 * 8 = 65528 passes while 8192 * 8 = 65536 fails,
// and the same boundary holds at 4096 * 16. Enum value 6 is outside the layout list.
TEST(BlockCoordinates, RefusesShapesWithoutAnOrder) {
  struct Case {
    BlockLayout layout;
    uint16_t rows;
    const char* error;  // null: accepted
  };
  using enum BlockLayout;
  constexpr const char* too_few = "matrix block has too few rows for its element order";
  constexpr const char* strip = "matrix block strip size overflow";
  const Case cases[] = {
      {AmpB8x16, 7, too_few},  {AmpB8x16, 8, nullptr},  {AmpB16x16, 15, too_few}, {AmpB16x16, 16, nullptr},
      {AmpA8, 0, too_few},     {AmpA16, 0, too_few},    {AmpC16, 0, too_few},     {AmpA8, 8191, nullptr},
      {AmpA8, 8192, strip},    {AmpA16, 4095, nullptr}, {AmpA16, 4096, strip},    {AmpC16, 4095, nullptr},
      {AmpC16F16, 4096, strip}, {static_cast<BlockLayout>(6), 16, "unknown block layout"},
  };
  for (const Case& c : cases) {
    auto at = block_coordinates(c.layout, c.rows, 16, 0);
    if (c.error) {
      ASSERT_FALSE(at) << int(c.layout) << " " << c.rows;
      EXPECT_EQ(at.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(at) << int(c.layout) << " " << c.rows;
    }
  }
}

// Each 64 x 64 f32 block is 16384 bytes. Slices keep placement order, and each file offset is the
// sum of the earlier sizes.
TEST(BlockBinding, SlicesFollowEachOtherOnPhysicalTiles) {
  // Logical 46, 736 and 1471 are physical 1409, 32 and 63 on the C600.
  const std::vector<BlockPlacement> placements = {block(0, 64, 0, 64, 46, 0xA0000), block(0, 64, 64, 64, 736, 0xB0000),
                                                  block(64, 64, 0, 64, 1471, 0xA4000)};
  auto binding = block_binding("layer_0_weight", 2048, 2048, placements);
  ASSERT_TRUE(binding) << binding.error();
  EXPECT_EQ(binding->name, "layer_0_weight");
  EXPECT_EQ(binding->dtype, "f32");
  EXPECT_EQ(binding->shape, (std::vector<uint32_t>{2048, 2048}));
  EXPECT_EQ(binding->slices, (std::vector<RegionSlice>{{1409, 0xA0000, 0, 16384},
                                                      {32, 0xB0000, 16384, 16384},
                                                      {63, 0xA4000, 32768, 16384}}));
}

// Sizes are rows * columns * 2: 13 * 64 * 2 = 1664 and 64 * 12 * 2 = 1536, so the second slice
// starts at offset 1664. With no placements the binding still keeps the requested shape.
TEST(BlockBinding, TypedSizesUseTheElementSize) {
  // Logical 2 is physical 64; the row and column counts are not swapped (13 x 64 and 64 x 12 blocks).
  const std::vector<BlockPlacement> placements = {block(0, 13, 0, 64, 2, 0xA1000), block(13, 64, 0, 12, 0, 0xA2000)};
  auto binding = block_binding_typed("input", 77, 300, placements, "f16", 2);
  ASSERT_TRUE(binding) << binding.error();
  EXPECT_EQ(binding->dtype, "f16");
  EXPECT_EQ(binding->shape, (std::vector<uint32_t>{77, 300}));
  EXPECT_EQ(binding->slices, (std::vector<RegionSlice>{{64, 0xA1000, 0, 1664}, {0, 0xA2000, 1664, 1536}}));

  auto empty = block_binding("output", 512, 2048, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->slices.empty());
  EXPECT_EQ(empty->shape, (std::vector<uint32_t>{512, 2048}));
}

// An unmapped logical tile fails with an error that carries the exchange error. A maximal element
// size overflows the block size, since each block has two elements.
TEST(BlockBinding, Failures) {
  const std::vector<BlockPlacement> off_card_placements = {block(0, 8, 0, 8, 5), block(8, 8, 0, 8, 1472)};
  auto off_card = block_binding("input", 64, 64, off_card_placements);
  ASSERT_FALSE(off_card);
  ASSERT_NE(off_card.error().exchange_error(), nullptr);
  EXPECT_EQ(off_card.error().to_string(), "logical tile 1472 is out of range");

  const std::vector<BlockPlacement> two = {block(0, 1, 0, 2), block(1, 1, 0, 2)};
  auto size = block_binding_typed("x", 2, 2, two, "f32", std::numeric_limits<uint64_t>::max());
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().to_string(), "matrix block size overflow");

  // Two slices of 2^63 bytes: the second ends at 2^64.
  auto offset = block_binding_typed("x", 2, 2, two, "f32", uint64_t{1} << 62);
  ASSERT_FALSE(offset);
  EXPECT_EQ(offset.error().to_string(), "matrix binding file offset overflow");

  // 2^63 then 2^62 bytes still fit.
  auto fits = block_binding_typed("x", 2, 2, std::vector<BlockPlacement>{block(0, 1, 0, 2), block(1, 1, 0, 1)}, "f32",
                                  uint64_t{1} << 62);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->slices[1].file_offset, uint64_t{1} << 63);
}

// A 2 x 16 block (32 elements) followed by a 1 x 8 block at row 2, column 8 gives 40 elements. The
// first block's strip of columns 0..7 covers both rows before its columns 8..15 do.
TEST(BlockedMatrix, BlocksInPlacementOrderElementsInLayoutOrder) {
  const std::vector<BlockPlacement> placements = {block(0, 2, 0, 16), block(2, 1, 8, 8)};
  auto image = blocked_matrix(placements, BlockLayout::AmpA8, numbered);
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->size(), 40u * 4);
  // 1.0 and 2.0, little-endian.
  EXPECT_EQ(std::vector<uint8_t>(image->begin(), image->begin() + 8),
            (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40}));
  std::vector<float> expected;
  for (int c = 0; c < 8; ++c) expected.push_back(1 + c);
  for (int c = 0; c < 8; ++c) expected.push_back(1001 + c);
  for (int c = 8; c < 16; ++c) expected.push_back(1 + c);
  for (int c = 8; c < 16; ++c) expected.push_back(1001 + c);
  for (int c = 8; c < 16; ++c) expected.push_back(2001 + c);
  EXPECT_EQ(floats(*image), expected);

  // The image's blocks start where the binding's slices do.
  auto binding = block_binding("input", 3, 16, placements);
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->slices[1].file_offset, 32u * 4);
  EXPECT_EQ(binding->slices[1].file_offset + binding->slices[1].size, image->size());
}

// Every layout is checked against its model. Set `a` suits the 16-wide orders, and set `b` keeps
// rows in multiples of 8 for AmpB8x16.
TEST(BlockedMatrix, EveryLayoutAndChangingBlockShapes) {
  // Shapes change from block to block (rows, then columns only) and come back.
  const std::vector<BlockPlacement> a = {block(0, 2, 0, 16), block(2, 1, 0, 16), block(3, 2, 0, 16),
                                         block(5, 1, 0, 16), block(5, 1, 16, 32)};
  const std::vector<BlockPlacement> b = {block(0, 16, 0, 32), block(16, 8, 0, 16), block(16, 8, 16, 16),
                                         block(24, 16, 0, 32)};
  struct Case {
    BlockLayout layout;
    const std::vector<BlockPlacement>& placements;
  };
  using enum BlockLayout;
  const Case cases[] = {{AmpA8, a}, {AmpA16, a}, {AmpC16, a}, {AmpC16F16, a}, {AmpB8x16, b}};
  for (const Case& c : cases) {
    std::vector<float> expected;
    for (const BlockPlacement& p : c.placements) {
      switch (c.layout) {
        case AmpA8: amp_a(expected, p, 8); break;
        case AmpA16: amp_a(expected, p, 16); break;
        case AmpB8x16: amp_b(expected, p, 8); break;
        case AmpB16x16: amp_b(expected, p, 16); break;
        case AmpC16:
        case AmpC16F16: amp_c(expected, p); break;
      }
    }
    EXPECT_EQ(floats(image_of(c.placements, c.layout)), expected) << int(c.layout);
  }
  // 16-row tiles need blocks of at least 16 rows.
  const std::vector<BlockPlacement> tall = {block(0, 16, 0, 32), block(16, 32, 0, 16), block(48, 16, 0, 16)};
  // Blocks of 16, 32 and 16 rows: each row count is a whole number of 16-row tiles.
  std::vector<float> expected;
  for (const BlockPlacement& p : tall) amp_b(expected, p, 16);
  EXPECT_EQ(floats(image_of(tall, AmpB16x16)), expected);
}

// 256 * 256 = 65536 elements is one too many, while 255 * 257 = 65535 fits. The last row or column
// index must also fit in 16 bits: 65535 + 2 - 1 = 65536 fails, as does 65529 + 8 - 1.
TEST(BlockedMatrix, LimitsOfBlocksAndCoordinates) {
  struct Case {
    BlockPlacement placement;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {block(0, 256, 0, 256), "matrix block element count overflow"},
      {block(0, 255, 0, 257), nullptr},
      {block(65535, 1, 0, 8), nullptr},
      {block(65535, 2, 0, 8), "matrix element row overflow"},
      {block(0, 1, 65528, 8), nullptr},
      {block(0, 1, 65529, 8), "matrix element column overflow"},
      {block(0, 16, 0, 16), nullptr},
  };
  for (const Case& c : cases) {
    auto image = blocked_matrix(std::vector<BlockPlacement>{c.placement}, BlockLayout::AmpA8,
                                [](uint16_t, uint16_t) { return 1.0f; });
    if (c.error) {
      ASSERT_FALSE(image) << c.error;
      EXPECT_EQ(image.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(image) << image.error();
      EXPECT_EQ(image->size(), size_t{c.placement.rows} * c.placement.columns * 4);
    }
  }
  // AmpB with fewer rows than a tile has no order.
  auto short_b = blocked_matrix(std::vector<BlockPlacement>{block(0, 4, 0, 16)}, BlockLayout::AmpB8x16, numbered);
  ASSERT_FALSE(short_b);
  EXPECT_EQ(short_b.error().to_string(), "matrix block has too few rows for its element order");
  // A huge block after a good one is refused before anything of its size is allocated.
  auto huge = blocked_matrix(std::vector<BlockPlacement>{block(0, 8, 0, 8), block(8, 65535, 0, 65535)},
                             BlockLayout::AmpA8, numbered);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string(), "matrix block element count overflow");
}

// With no placements the image is empty, and the value function is never called.
TEST(BlockedMatrix, NoPlacementsGiveAnEmptyImage) {
  int calls = 0;
  auto image = blocked_matrix({}, BlockLayout::AmpB8x16, [&](uint16_t, uint16_t) { return float(++calls); });
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->empty());
  EXPECT_EQ(calls, 0);
}
