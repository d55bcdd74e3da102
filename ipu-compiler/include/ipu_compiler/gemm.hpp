#pragma once
// Blocked GEMM: the element types, the row block choice, and the planner that places every block of
// output = left x right on the tiles and schedules the waves that compute the output blocks.

#include <cstdint>
#include <expected>

#include <ipu_common/expected.hpp>
#include <ipu_common/tile_memory.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include <ipu_compiler/error.hpp>
#include <ipu_compiler/schedule.hpp>

namespace ipu_compiler {

// Fewest rows a row shard may hold.
inline constexpr uint16_t min_row_shard_rows = 12;
// Largest payload of one exchange transfer: 4148 words of 4 bytes.
inline constexpr uint32_t max_exchange_transfer_bytes = 16592;
// A tile's interleaved region, where the GEMM accumulators (and expanded weights) live.
inline constexpr uint32_t interleaved_region_address = ipu_common::tile_memory::accumulator_start;
inline constexpr uint32_t interleaved_region_bytes =
    ipu_common::tile_memory::accumulator_end - ipu_common::tile_memory::accumulator_start;
// Where incoming operand blocks and evacuated accumulator pieces are staged.
inline constexpr uint32_t exchange_staging_address = ipu_common::tile_memory::exchange_window_start;

// Element type of a GEMM.
class GemmDataType {
 public:
  enum class Kind : uint8_t { F16 = 0, F16F8Weights = 1, F32 = 2 };

  static constexpr GemmDataType f16() { return GemmDataType(Kind::F16, 0); }
  // 8-bit weights expanded to 16 bits on the tile; `scale` goes to the expansion kernel.
  static constexpr GemmDataType f16_f8_weights(int8_t scale) { return GemmDataType(Kind::F16F8Weights, scale); }
  static constexpr GemmDataType f32() { return GemmDataType(Kind::F32, 0); }

  constexpr Kind kind() const { return kind_; }
  // Bytes per element of left, accumulator and output blocks, and of weights as the kernel reads them.
  constexpr uint32_t element_bytes() const { return kind_ == Kind::F32 ? 4 : 2; }
  // Bytes per stored weight element.
  constexpr uint32_t weight_element_bytes() const {
    return kind_ == Kind::F32 ? 4 : kind_ == Kind::F16F8Weights ? 1 : 2;
  }
  constexpr bool expands_weights() const { return kind_ == Kind::F16F8Weights; }
  constexpr int8_t weight_scale() const { return kind_ == Kind::F16F8Weights ? scale_ : 0; }
  // First word of the GEMM kernel operation names.
  constexpr std::string_view kernel_name() const { return kind_ == Kind::F32 ? "gemm_f32" : "gemm_f16"; }

  friend constexpr bool operator==(const GemmDataType&, const GemmDataType&) = default;

 private:
  constexpr GemmDataType(Kind kind, int8_t scale) : kind_(kind), scale_(scale) {}
  Kind kind_;
  int8_t scale_;
};

// Row block dimensions that qualify for the shape, ascending: for every shard count whose smallest
// shard keeps at least 12 rows, the smallest row block giving it.
std::vector<uint16_t> gemm_row_block_candidates_for(uint16_t rows, uint16_t inner_block_dimension, uint16_t columns,
                                                    uint16_t block_dimension, uint16_t tile_count,
                                                    GemmDataType data_type);
// The candidate that spreads the output blocks best over the tiles; nothing when none qualifies.
std::optional<uint16_t> choose_gemm_row_block_for(uint16_t rows, uint16_t inner_block_dimension, uint16_t columns,
                                                  uint16_t block_dimension, uint16_t tile_count,
                                                  GemmDataType data_type);
// choose_gemm_row_block_for with F32.
std::optional<uint16_t> choose_gemm_row_block(uint16_t rows, uint16_t inner_block_dimension, uint16_t columns,
                                              uint16_t block_dimension, uint16_t tile_count);

struct BlockedGemmConfig {
  uint16_t rows = 0;
  uint16_t inner_dimension = 0;
  uint16_t columns = 0;
  uint16_t block_dimension = 0;
  uint16_t inner_block_dimension = 0;
  uint16_t row_block_dimension = 0;
  uint16_t tile_count = 0;
  uint32_t data_base = 0;
  uint32_t data_limit = 0;
  GemmDataType data_type = GemmDataType::f32();
};

// One rectangular block of a matrix resident on one tile.
struct BlockPlacement {
  TensorId tensor;
  uint16_t tile = 0;
  uint32_t address = 0;
  uint16_t block_row = 0;
  uint16_t block_column = 0;
  uint16_t row_start = 0;
  uint16_t rows = 0;
  uint16_t column_start = 0;
  uint16_t columns = 0;

  friend bool operator==(const BlockPlacement&, const BlockPlacement&) = default;
};

struct BlockedGemmPlan {
  Schedule schedule;
  std::vector<BlockPlacement> left;    // by row block, then inner block
  std::vector<BlockPlacement> right;   // by inner block, then column block
  std::vector<BlockPlacement> output;  // by row block, then column block
};

// Places every left, right and output block on a tile and schedules the waves that compute the
// output blocks. Graph errors for shapes it does not support, memory errors for layouts that do not fit.
ipu_common::Result<BlockedGemmPlan, CompileError> plan_blocked_gemm(BlockedGemmConfig config);

}  // namespace ipu_compiler
