#pragma once
// Host side of matrix blocking. On the device a matrix lives as rectangular blocks spread over the
// tiles, each block's elements in the order its kernel reads them; here the host builds the binding
// that says where each block's bytes go, and the matrix's host image in that block and element order.

#include <bit>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_compiler/gemm.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime {

// Element order inside a block. The 16-column groups of AmpB and AmpC are stored with their columns
// permuted so that column pairs alternate between the group's two halves: 0, 1, 8, 9, 2, 3, 10, 11, ...
enum class BlockLayout : uint8_t {
  AmpA8 = 0,      // strips of 8 columns left to right, each strip row by row
  AmpA16 = 1,     // strips of 16 columns, each strip row by row
  AmpB8x16 = 2,   // tiles of 8 rows x 16 columns down the rows first, column by column inside a tile
  AmpB16x16 = 3,  // the same with tiles of 16 rows
  AmpC16 = 4,     // strips of 16 columns, each strip row by row, each row in permuted column order
  AmpC16F16 = 5,  // the same order as AmpC16
};

// A position inside a block, or inside a whole matrix.
struct BlockCoordinates {
  uint16_t row = 0;
  uint16_t column = 0;
  friend bool operator==(const BlockCoordinates&, const BlockCoordinates&) = default;
};

// Position inside a block of `rows` rows of its `index`-th stored element. The order depends on the row
// count only, so `columns` is not used. Fails where the order is undefined: a strip (rows x 8 or
// rows x 16 elements) beyond 65535 elements, a block without rows, or an AmpB block with fewer rows
// than its tiles have.
Result<BlockCoordinates> block_coordinates(BlockLayout layout, uint16_t rows, uint16_t columns, uint16_t index);

// Binding of a `rows` x `columns` matrix stored as `placements`: one slice per placement, in order,
// on the placement's physical tile at its address; the slices follow each other in the host image
// without gaps. Fails with the topology's error for a tile the C600 card does not have.
Result<ipu_package::Binding> block_binding_typed(std::string name, uint16_t rows, uint16_t columns,
                                                 std::span<const ipu_compiler::BlockPlacement> placements,
                                                 std::string dtype, uint64_t element_bytes);

// block_binding_typed with dtype "f32" and 4-byte elements.
Result<ipu_package::Binding> block_binding(std::string name, uint16_t rows, uint16_t columns,
                                           std::span<const ipu_compiler::BlockPlacement> placements);

// Stored-order positions of the blocks of one layout. Consecutive blocks of one matrix mostly share
// their shape, so the positions are worked out once per shape and reused.
class BlockElementOrder {
 public:
  explicit BlockElementOrder(BlockLayout layout) : layout_(layout) {}

  // Positions inside the block, in stored order, of the placement's rows x columns elements. Checks
  // that the block has at most 65535 elements and that its elements' whole-matrix coordinates
  // (row_start + row, column_start + column) stay within 16 bits. The span lives until the next call.
  Result<std::span<const BlockCoordinates>> positions(const ipu_compiler::BlockPlacement& placement);

 private:
  BlockLayout layout_;
  bool filled_ = false;
  uint16_t rows_ = 0;
  uint16_t columns_ = 0;
  uint16_t largest_row_ = 0;
  uint16_t largest_column_ = 0;
  std::vector<BlockCoordinates> positions_;
};

// Host image of a matrix: each placement's block in placement order, each block's elements in the
// layout's order, each element `value(row, column)` (whole-matrix coordinates) as a little-endian
// single-precision value. Block k starts where slice k of the binding of the same placements does.
template <class ValueFn>
  requires std::is_invocable_r_v<float, ValueFn&, uint16_t, uint16_t>
Result<std::vector<uint8_t>> blocked_matrix(std::span<const ipu_compiler::BlockPlacement> placements,
                                            BlockLayout layout, ValueFn&& value) {
  // Size the image once. Counting stops at the first block that is too large: the walk below refuses
  // it, and it must not make us allocate its size first.
  uint64_t elements = 0;
  for (const ipu_compiler::BlockPlacement& placement : placements) {
    const uint32_t count = uint32_t{placement.rows} * placement.columns;
    if (count > 0xFFFF) break;
    elements += count;  // at most 65535 per placement: cannot wrap for any list that fits in memory
  }
  std::vector<uint8_t> image(IPU_TRY_MAP(ipu_common::checked_mul<uint64_t>(elements, 4, "matrix image size overflow"),
                                         Error::message));
  uint8_t* out = image.data();
  BlockElementOrder order(layout);
  for (const ipu_compiler::BlockPlacement& placement : placements) {
    const std::span<const BlockCoordinates> positions = IPU_TRY(order.positions(placement));
    for (const BlockCoordinates at : positions) {
      const float element = value(static_cast<uint16_t>(placement.row_start + at.row),
                                  static_cast<uint16_t>(placement.column_start + at.column));
      const uint32_t bits = std::bit_cast<uint32_t>(element);
      out[0] = static_cast<uint8_t>(bits);
      out[1] = static_cast<uint8_t>(bits >> 8);
      out[2] = static_cast<uint8_t>(bits >> 16);
      out[3] = static_cast<uint8_t>(bits >> 24);
      out += 4;
    }
  }
  return image;
}

}  // namespace ipu_runtime
