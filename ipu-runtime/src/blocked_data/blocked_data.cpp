/*
 * Maps each element index of a matrix block to its row and column within the block, following the
 * block's BlockLayout. block_coordinates picks either a strip order or a tile order; both permute
 * columns through kColumnOrder for some layouts. BlockElementOrder caches the positions for one
 * block size and checks that the absolute coordinates fit in 16 bits. block_binding_typed turns
 * block placements into a package binding whose slices lie back to back in the file, each on a
 * physical tile.
 */
#include "ipu_runtime/blocked_data.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "ipu_exchange/topology.hpp"

namespace ipu_runtime {

namespace {

// Stored position m of a 16-column group holds column kColumnOrder[m] of the group.
constexpr std::array<uint16_t, 16> kColumnOrder = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

// Strips of `width` columns, each strip row by row; AmpC permutes each row's columns.
Result<BlockCoordinates> strip_coordinates(uint32_t rows, uint32_t width, bool permuted, uint32_t index) {
  // Example: 4 rows with width 8 give strip 32; index 37 lands in strip 1 at offset 5, so row 0
  // and column 8 + 5 = 13.
  const uint32_t strip = rows * width;
  if (rows == 0) return fail("matrix block has too few rows for its element order");
  // Coordinates are 16-bit, so a strip larger than 0xFFFF elements is refused.
  if (strip > 0xFFFF) return fail("matrix block strip size overflow");
  const uint32_t s = index / strip;
  const uint32_t w = index % strip;
  const uint32_t within = w % width;
  return BlockCoordinates{static_cast<uint16_t>(w / width),
                          static_cast<uint16_t>(s * width + (permuted ? kColumnOrder[within] : within))};
}

// Tiles of `height` rows x 16 columns, down the block's row tiles first; inside a tile, stored
// position m holds `height` consecutive rows of the group's column kColumnOrder[m].
Result<BlockCoordinates> tile_coordinates(uint32_t rows, uint32_t height, uint32_t index) {
  // Example: 32 rows with height 8 give 4 row tiles; index 200 has g 1, w 72 and m 9, so row 8*1 +
  // 0 = 8 and column 0 + kColumnOrder[9] = 5.
  const uint32_t row_tiles = rows / height;
  if (row_tiles == 0) return fail("matrix block has too few rows for its element order");
  const uint32_t g = index / (16 * height);
  const uint32_t w = index % (16 * height);
  const uint32_t m = w / height;
  return BlockCoordinates{static_cast<uint16_t>(height * (g % row_tiles) + w % height),
                          static_cast<uint16_t>(16 * (g / row_tiles) + kColumnOrder[m])};
}

}  // namespace

// The column count plays no part in the order; AmpC16 and AmpC16F16 share one.
Result<BlockCoordinates> block_coordinates(BlockLayout layout, uint16_t rows, uint16_t /*columns*/, uint16_t index) {
  switch (layout) {
    case BlockLayout::AmpA8: return strip_coordinates(rows, 8, false, index);
    case BlockLayout::AmpA16: return strip_coordinates(rows, 16, false, index);
    case BlockLayout::AmpB8x16: return tile_coordinates(rows, 8, index);
    case BlockLayout::AmpB16x16: return tile_coordinates(rows, 16, index);
    case BlockLayout::AmpC16:
    case BlockLayout::AmpC16F16: return strip_coordinates(rows, 16, true, index);
  }
  // Reached only for a value outside the listed layouts.
  return fail("unknown block layout");
}

Result<ipu_package::Binding> block_binding_typed(std::string name, uint16_t rows, uint16_t columns,
                                                 std::span<const ipu_compiler::BlockPlacement> placements,
                                                 std::string dtype, uint64_t element_bytes) {
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  ipu_package::Binding binding{std::move(name), std::move(dtype), {rows, columns}, {}};
  binding.slices.reserve(placements.size());
  // Slices lie back to back in placement order, so each file offset is the sum of the earlier
  // block sizes.
  uint64_t file_offset = 0;
  for (const ipu_compiler::BlockPlacement& placement : placements) {
    // The block size is rows times columns times element_bytes, with the multiplication checked
    // for overflow.
    const uint64_t size = IPU_TRY_MAP(
        ipu_common::checked_mul<uint64_t>(uint64_t{placement.rows} * placement.columns, element_bytes,
                                    "matrix block size overflow"),
        Error::message);
    // The placement's tile is mapped to its physical tile in the c600 topology; a tile with no
    // mapping fails the binding.
    const uint16_t tile = IPU_TRY(topology.physical(placement.tile));
    binding.slices.push_back({tile, placement.address, file_offset, size});
    file_offset = IPU_TRY_MAP(ipu_common::checked_add<uint64_t>(file_offset, size, "matrix binding file offset overflow"),
                              Error::message);
  }
  return binding;
}

Result<ipu_package::Binding> block_binding(std::string name, uint16_t rows, uint16_t columns,
                                           std::span<const ipu_compiler::BlockPlacement> placements) {
  return block_binding_typed(std::move(name), rows, columns, placements, "f32", 4);
}

Result<std::span<const BlockCoordinates>> BlockElementOrder::positions(const ipu_compiler::BlockPlacement& placement) {
  // The cache is reused while the block size matches. filled_ is cleared first, so an error
  // partway through never leaves a half-built table marked valid.
  if (!filled_ || placement.rows != rows_ || placement.columns != columns_) {
    filled_ = false;
    const uint32_t count = uint32_t{placement.rows} * placement.columns;
    // Element indexes are passed as uint16_t, so a block may hold at most 0xFFFF elements.
    if (count > 0xFFFF) return fail("matrix block element count overflow");
    positions_.clear();
    positions_.reserve(count);
    largest_row_ = 0;
    largest_column_ = 0;
    for (uint32_t n = 0; n < count; ++n) {
      const BlockCoordinates at =
          IPU_TRY(block_coordinates(layout_, placement.rows, placement.columns, static_cast<uint16_t>(n)));
      largest_row_ = std::max(largest_row_, at.row);
      largest_column_ = std::max(largest_column_, at.column);
      positions_.push_back(at);
    }
    rows_ = placement.rows;
    columns_ = placement.columns;
    filled_ = true;
  }
  // The largest offsets are checked against the placement's start so that every absolute
  // coordinate fits in 16 bits; an empty block skips the check.
  if (!positions_.empty()) {
    if (uint32_t{placement.row_start} + largest_row_ > 0xFFFF) return fail("matrix element row overflow");
    if (uint32_t{placement.column_start} + largest_column_ > 0xFFFF) return fail("matrix element column overflow");
  }
  return std::span<const BlockCoordinates>(positions_);
}

}  // namespace ipu_runtime
