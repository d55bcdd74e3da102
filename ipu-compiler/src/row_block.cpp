/*
 * Chooses the row block height for a blocked GEMM. Candidate heights must fit both one exchange
 * transfer and the interleaved region, and only the smallest height for each distinct row shard
 * count is kept. The chooser then scores each candidate by rows per tile across waves, then wave
 * count, then idle tiles. The plain entry point makes the same choice for f32 elements.
 */
#include <algorithm>
#include <set>
#include <tuple>

#include <ipu_compiler/gemm.hpp>

namespace ipu_compiler {

std::vector<uint16_t> gemm_row_block_candidates_for(uint16_t rows, uint16_t inner_block_dimension, uint16_t columns,
                                                    uint16_t block_dimension, uint16_t tile_count,
                                                    GemmDataType data_type) {
  std::vector<uint16_t> candidates;
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 || tile_count == 0 ||
      columns % block_dimension != 0)
    return candidates;
  const uint32_t element_bytes = data_type.element_bytes();
  // A left block must fit one exchange transfer, an accumulator the interleaved region.
  const uint32_t maximum_rows = std::min(max_exchange_transfer_bytes / (inner_block_dimension * element_bytes),
                                         interleaved_region_bytes / (block_dimension * element_bytes));
  std::set<uint32_t> row_shard_counts;
  // Heights rise, so shard counts never rise, and keeping the first height per count keeps the
  // smallest. With 100 rows, heights 25 through 33 all give 4 shards, so only 25 is kept. A count
  // is skipped when its floor shard size is below the minimum.
  for (uint32_t c = min_row_shard_rows; c <= maximum_rows; ++c) {
    const uint32_t shards = (rows + c - 1) / c;
    if (rows / shards >= min_row_shard_rows && row_shard_counts.insert(shards).second)
      candidates.push_back(static_cast<uint16_t>(c));
  }
  return candidates;
}

std::optional<uint16_t> choose_gemm_row_block_for(uint16_t rows, uint16_t inner_block_dimension, uint16_t columns,
                                                  uint16_t block_dimension, uint16_t tile_count,
                                                  GemmDataType data_type) {
  const auto candidates =
      gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count, data_type);
  if (candidates.empty() || block_dimension == 0) return std::nullopt;
  const uint64_t column_blocks = columns / block_dimension;
  std::optional<uint16_t> best;
  std::tuple<uint64_t, uint64_t, uint64_t> best_key;
  for (const uint16_t c : candidates) {
    const uint64_t shards = (uint64_t{rows} + c - 1) / c;
    const uint64_t balanced = (rows + shards - 1) / shards;
    const uint64_t tasks = shards * column_blocks;
    const uint64_t waves = (tasks + tile_count - 1) / tile_count;
    const uint64_t idle = waves * tile_count - tasks;
    // Keys compare in order. With 100 rows, 4 column blocks and 8 tiles, height 25 gives 4 shards,
    // 16 tasks and 2 waves, so key (50, 2, 0). Height 50 gives 2 shards, 8 tasks and 1 wave, so
    // key (50, 1, 0), and it wins.
    const std::tuple key{waves * balanced, waves, idle};
    // Strictly smaller only: of equal keys the smallest row block wins.
    if (!best || key < best_key) {
      best = c;
      best_key = key;
    }
  }
  return best;
}

// Same choice, with elements taken as f32.
std::optional<uint16_t> choose_gemm_row_block(uint16_t rows, uint16_t inner_block_dimension, uint16_t columns,
                                              uint16_t block_dimension, uint16_t tile_count) {
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                   GemmDataType::f32());
}

}  // namespace ipu_compiler
