/*
 * Checks plan_blocked_gemm's block grids, resident placement and refusals. Each test builds a
 * BlockedGemmConfig and calls plan_blocked_gemm. It then inspects either the plan's left, right
 * and output placements and its schedule's allocations and phases, or the error's display text.
 * default_layer supplies the 512 x 2048 x 2048 F32 layer that most cases start from, and with()
 * copies it and edits the copy, so each refusal case changes only what it needs. The refusal table
 * follows check order: several entries break an earlier check alongside a later one, so the
 * expected text pins which check reports first.
 */
#include <ipu_compiler/gemm.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "schedule_invariants.hpp"

namespace ipu_compiler {
namespace {

// One layer of the program's MLP.
BlockedGemmConfig default_layer() {
  // 512 rows in row blocks of 13 give 40 row blocks, and 2048 / 64 gives 32 inner and 32 column
  // blocks.
  return BlockedGemmConfig{.rows = 512,
                           .inner_dimension = 2048,
                           .columns = 2048,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 13,
                           .tile_count = 1472,
                           .data_base = 0xA0000,
                           .data_limit = 0xE8000,
                           .data_type = GemmDataType::f32()};
}

// Returns the first allocation of the tensor on that tile, of any kind, or null; the pointer
// points into schedule.allocations and stays valid only while the schedule does.
const Allocation* find_allocation(const Schedule& schedule, uint64_t tensor, uint16_t tile) {
  for (const Allocation& a : schedule.allocations)
    if (a.tensor.value == tensor && a.tile == tile) return &a;
  return nullptr;
}

TEST(BlockedGemmPlan, DefaultLayerGridsAndResidentPlacement) {
  const auto plan = plan_blocked_gemm(default_layer());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // 40 row blocks: 0..31 with 13 rows, 32..39 with 12; 32 inner and 32 column blocks.
  ASSERT_EQ(plan->left.size(), 1280u);
  // Left blocks are 40 row blocks x 32 inner blocks = 1280, right blocks 32 inner x 32 column =
  // 1024, and outputs 40 x 32 = 1280.
  ASSERT_EQ(plan->right.size(), 1024u);
  ASSERT_EQ(plan->output.size(), 1280u);
  EXPECT_EQ(plan->output.back().block_row, 39);
  for (const BlockPlacement& b : plan->output) {
    // 512 = 40 x 12 + 32, so the first 32 row blocks each get one extra row; for example, block 35
    // starts at 12 x 35 + 32 = 452.
    ASSERT_EQ(b.rows, b.block_row < 32 ? 13 : 12);
    ASSERT_EQ(b.row_start, 12 * b.block_row + std::min<uint16_t>(b.block_row, 32));
  }
  EXPECT_EQ(plan->output.back().row_start + plan->output.back().rows, 512);

  // Tile 1: left block (0, 1), right block (6, 1), output block (0, 0), packed from the data base.
  EXPECT_EQ(plan->left[1], (BlockPlacement{TensorId{1}, 1, 0xA0000, 0, 1, 0, 13, 64, 64}));
  // Right index 6 x 32 + 1 is inner block 6, column block 1, with tensor 1280 + 193 = 1473; it
  // follows tile 1's 13 x 64 x 4 = 0xD00-byte left block, and the output follows its 64 x 64 x 4 =
  // 0x4000 bytes.
  EXPECT_EQ(plan->right[6 * 32 + 1], (BlockPlacement{TensorId{1473}, 1, 0xA0D00, 6, 1, 384, 64, 64, 64}));
  EXPECT_EQ(plan->output[0], (BlockPlacement{TensorId{2304}, 1, 0xA4D00, 0, 0, 0, 13, 0, 64}));

  // Home allocations first, in placement order; tile 1's data ends at 0xA5A00, the highest end.
  std::map<uint16_t, uint32_t> ends;
  // Left, right and output homes take the first 1280 + 1024 + 1280 allocations; the map keeps each
  // tile's highest end, starting from 0 for a tile not yet seen.
  for (std::size_t i = 0; i < 1280 + 1024 + 1280; ++i) {
    const Allocation& a = plan->schedule.allocations[i];
    ASSERT_TRUE(a.kind.is_home());
    ASSERT_EQ(a.live_from, 0u);
    ASSERT_EQ(a.live_until, live_forever);
    ends[a.tile] = std::max(ends[a.tile], a.address + a.size);
  }
  // 0xA4D00 plus the 0xD00-byte output block gives 0xA5A00, and the max_element check shows that
  // no other tile ends higher.
  EXPECT_EQ(ends[1], 0xA5A00u);
  EXPECT_EQ(std::max_element(ends.begin(), ends.end(), [](auto& a, auto& b) { return a.second < b.second; })->second,
            0xA5A00u);
  // Output block 0's home is allocation 2304, the first one after all the left and right homes.
  EXPECT_EQ(plan->schedule.allocations[1280 + 1024], (Allocation{TensorId{2304}, 1, 0xA4D00, 3328, 0, live_forever,
                                                                 AllocationKind::home()}));

  // Tensor bases 2304 (outputs), 3584 (accumulators), 6144 (evacuation pieces); the right staging
  // place follows the largest left block at 0x50D00; accumulators end at 0x80D00.
  const Allocation* accumulator = find_allocation(plan->schedule, 3584, 0);
  // Tile 0's accumulator sits at 0x80000, below the 0xA0000 data base, and is sized 13 x 64 x 4 =
  // 0xD00 for a 13-row output block.
  ASSERT_NE(accumulator, nullptr);
  EXPECT_EQ(accumulator->address, 0x80000u);
  EXPECT_EQ(accumulator->size, 0xD00u);
  // Takes the first transfer in phase 0 whose tensor id is at least 1280, which is past the left
  // ids 0..1279.
  const auto& first_exchange = plan->schedule.phases[0].as_exchange()->transfers;
  const auto right_staged = std::find_if(first_exchange.begin(), first_exchange.end(),
                                         [](const Transfer& t) { return t.tensor.value >= 1280; });
  ASSERT_NE(right_staged, first_exchange.end());
  bool found_staging = false;
  // Skips home allocations so that only the copy staged on the receiving tile is checked;
  // found_staging makes a missing copy fail instead of passing silently.
  for (const Allocation& a : plan->schedule.allocations)
    if (a.tensor == right_staged->tensor && a.tile == right_staged->destination_tile && !a.kind.is_home()) {
      EXPECT_EQ(a.address, 0x50D00u);
      found_staging = true;
    }
  EXPECT_TRUE(found_staging);
  EXPECT_NE(find_allocation(plan->schedule, 6144, 0), nullptr);
  // Id 4864 = 3584 + 1280 would be the first expanded weight, and the evacuation pieces start
  // after that range, at 6144.
  EXPECT_EQ(find_allocation(plan->schedule, 4864, 0), nullptr);  // F32 expands no weights
}

TEST(BlockedGemmPlan, SingleTileKeepsEveryBlockAndOutputHomeOnTileZero) {
  // Positional fields follow the declaration order seen in default_layer: 24 rows, inner 64,
  // columns 64, block 64, inner block 64, row block 24, one tile.
  BlockedGemmConfig config{24, 64, 64, 64, 64, 24, 1, 0xA0000, 0xE8000, GemmDataType::f32()};
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  for (const auto* list : {&plan->left, &plan->right, &plan->output})
    for (const BlockPlacement& b : *list) EXPECT_EQ(b.tile, 0);
  // The evacuation then sends from tile 0 to itself.
  const auto& evacuation = plan->schedule.phases[plan->schedule.phases.size() - 2].as_exchange()->transfers;
  ASSERT_EQ(evacuation.size(), 1u);
  EXPECT_EQ(evacuation[0].source_tile, evacuation[0].destination_tile);
}

TEST(BlockedGemmPlan, RowBlockEqualToRowsGivesOneBlock) {
  // A row block equal to the 23 rows keeps one block, where a split would fall below the 12-row
  // minimum; four tiles still yield one output.
  BlockedGemmConfig config{23, 64, 64, 64, 64, 23, 4, 0xA0000, 0xE8000, GemmDataType::f32()};
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->output.size(), 1u);
  EXPECT_EQ(plan->output[0].rows, 23);
}

// Holds a name for SCOPED_TRACE, the config to plan, and the exact to_string text expected.
struct ErrorCase {
  const char* name;
  BlockedGemmConfig config;
  const char* display;
};

// Takes the config by value, so each case edits its own copy of base; the auto&& parameter makes
// this an abbreviated function template that accepts any lambda.
BlockedGemmConfig with(BlockedGemmConfig config, auto&& edit) {
  edit(config);
  return config;
}

TEST(BlockedGemmPlan, RefusalsInCheckOrder) {
  const BlockedGemmConfig base = default_layer();
  // Shape refusals share one text per divisor: 8 for F32 data and 16 for F16 data, as the F32 and
  // F16 cases below show.
  const char* const shape8 = "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by 8";
  const char* const shape16 =
      "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by 16";
  const char* const fit = "SRAM allocation failed: GEMM operands do not fit their required RER21 memory elements";
  const std::vector<ErrorCase> cases = {
      // Validation, in its order; each case also breaks a later check to show which one decides.
      {"zero rows",
       with(base,
            [](auto& c) {
              c.rows = 0;
              c.data_base = c.data_limit;
            }),
       shape8},
      {"zero inner dimension",
       with(base,
            [](auto& c) {
              c.inner_dimension = 0;
              // A zero row block alone would give the row-block text, so the shape text here shows
              // that the zero inner dimension is caught first.
              c.row_block_dimension = 0;
            }),
       shape8},
      {"zero columns", with(base, [](auto& c) { c.columns = 0; }), shape8},
      {"f32 block 128", with(base, [](auto& c) { c.block_dimension = 128; }), shape8},
      {"f16 block 96",
       with(base,
            [](auto& c) {
              // 96 is refused with F16 data, and the message names 16 because of that data type.
              c.block_dimension = 96;
              c.data_type = GemmDataType::f16();
            }),
       shape16},
      {"inner block 68", with(base, [](auto& c) { c.inner_block_dimension = 68; }), shape8},
      {"columns not a multiple of the block", with(base, [](auto& c) { c.columns = 2000; }), shape8},
      {"inner dimension not a multiple", with(base, [](auto& c) { c.inner_dimension = 2040; }), shape8},
      {"inner block 0", with(base, [](auto& c) { c.inner_block_dimension = 0; }), shape8},
      {"data base at the limit",
       with(base,
            [](auto& c) {
              c.data_base = c.data_limit;
              // The zero row block shows that the data-base shape check runs before the row-block
              // check.
              c.row_block_dimension = 0;
            }),
       shape8},
      // Zero row block or tile count would divide by zero.
      {"row block 0",
       with(base,
            [](auto& c) {
              c.row_block_dimension = 0;
              // Both values are zero, and the row-block text shows that this check runs first.
              c.tile_count = 0;
            }),
       "invalid graph: blocked GEMM requires a non-zero row block dimension"},
      {"tile count 0",
       with(base,
            [](auto& c) {
              c.tile_count = 0;
              // 11 rows would fail the 12-row shard check, which therefore runs after the tile
              // count check.
              c.rows = 11;
            }),
       "invalid graph: blocked GEMM requires at least one tile"},
      {"shards below 12 rows",
       with(base,
            [](auto& c) {
              c.rows = 23;
              // 23 rows over blocks of 12 balance to 12 and 11 rows, and 11 is below 12; the
              // misaligned data_base shows that this check precedes the memory-fit checks.
              c.row_block_dimension = 12;
              c.data_base = 0xA0010;
            }),
       "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard"},
      {"weight block past one transfer",
       with(base,
            [](auto& c) {
              c.data_type = GemmDataType::f16();
              // 128 x 128 F16 entries are 32768 bytes, while 8-bit weights of the same shape in a
              // later test take 16384 bytes and pass.
              c.block_dimension = 128;
              c.inner_block_dimension = 128;
              c.data_base = 0xA0010;
            }),
       "invalid graph: 32768-byte GEMM blocks exceed one exchange transfer"},
      {"per-tile data end overflows",
       with(base,
            [](auto& c) {
              // Even the first left and right blocks, 0x4D00 bytes, carry an end from 0xFFFFF000
              // past 2^32.
              c.data_base = 0xFFFFF000;
              c.data_limit = 0xFFFFFFFF;
            }),
       "SRAM allocation failed: GEMM per-tile data address overflow"},
      // Memory fit, in its order.
      {"data base not 32-byte aligned",
       with(base,
            [](auto& c) {
              // 0xA0010 lies 16 bytes past a 32-byte boundary, which the fit check refuses.
              c.data_base = 0xA0010;
              c.data_limit = 0xA0020;
            }),
       fit},
      {"first blocks past the limit", with(base, [](auto& c) { c.data_limit = 0xA4CFF; }), fit},
      {"accumulator past the interleaved region",
       BlockedGemmConfig{.rows = 200,
                         .inner_dimension = 8,
                         .columns = 64,
                         .block_dimension = 64,
                         .inner_block_dimension = 8,
                         .row_block_dimension = 200,
                         .tile_count = 4,
                         .data_base = 0xA0000,
                         .data_limit = 0xE8000,
                         .data_type = GemmDataType::f32()},
       fit},
      {"first blocks reach the accumulators", with(base, [](auto& c) { c.data_base = 0x7F000; }), fit},
      // Resident placement and fit.
      {"tile cursor overflows",
       BlockedGemmConfig{.rows = 16,
                         .inner_dimension = 256,
                         .columns = 64,
                         .block_dimension = 64,
                         .inner_block_dimension = 64,
                         .row_block_dimension = 16,
                         .tile_count = 1,
                         .data_base = 0xFFFF0000,
                         .data_limit = 0xFFFFFFFF,
                         .data_type = GemmDataType::f32()},
       "SRAM allocation failed: GEMM data address overflow"},
      {"resident data past the limit", with(base, [](auto& c) { c.data_limit = 0xA59FF; }),
       "SRAM allocation failed: GEMM resident data exhausts tile 1: 0xa5a00 exceeds 0xa59ff"},
  };
  // SCOPED_TRACE tags failures with the case name, and ASSERT_FALSE stops at the first case that
  // plans, before error() is read.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_blocked_gemm(c.config);
    ASSERT_FALSE(plan.has_value());
    // Compares the full display text, so the category and the details, such as the tile and its
    // addresses, must all match.
    EXPECT_EQ(plan.error().to_string(), c.display);
  }
  // A resident range ending exactly at the limit fits.
  EXPECT_TRUE(plan_blocked_gemm(with(base, [](auto& c) { c.data_limit = 0xA5A00; })).has_value());
}

TEST(BlockedGemmPlan, PassesValidationWhereTheShapeIsSupported) {
  // 128-column blocks are supported for 16-bit types.
  BlockedGemmConfig f16{256, 256, 256, 128, 64, 128, 16, 0xA0000, 0xE8000, GemmDataType::f16()};
  EXPECT_TRUE(plan_blocked_gemm(f16).has_value());
  // 8-bit weights keep a 128 x 128 block within one transfer; its expansion then overflows the region.
  BlockedGemmConfig f8{256, 256, 256, 128, 128, 64, 16, 0xA0000, 0xE8000, GemmDataType::f16_f8_weights(1)};
  // 128 x 128 one-byte weights are 16384 bytes and pass the transfer check that refused the
  // 32768-byte F16 block.
  const auto plan = plan_blocked_gemm(f8);
  ASSERT_FALSE(plan.has_value());
  // message() is the text without the category prefix that to_string adds.
  EXPECT_EQ(plan.error().message(), "GEMM operands do not fit their required RER21 memory elements");
}

// Later blocks of a tile must not run into its accumulator or expanded weights, although the tile's
// first blocks stay clear of them.
TEST(BlockedGemmPlan, RefusesResidentDataOverTheInterleavedRegion) {
  const char* const fit = "SRAM allocation failed: GEMM operands do not fit their required RER21 memory elements";
  // Tile 0 holds left block 0 and right blocks 368, 736 and 1104: 64 KiB from 0x78000 over 0x80000.
  BlockedGemmConfig accumulators{512, 2048, 2048, 64, 64, 64, 368, 0x78000, 0xE8000, GemmDataType::f32()};
  // Left block 0 and right block 368 take 16384 bytes each and end exactly at 0x80000, so only the
  // later right blocks cross into the accumulators.
  auto plan = plan_blocked_gemm(accumulators);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().to_string(), fit);
  accumulators.data_base = 0xA0000;
  // Moving the data above the accumulators lets the same layer plan.
  EXPECT_TRUE(plan_blocked_gemm(accumulators).has_value());

  // 128-row blocks of 8-bit weights: accumulators end at 0x84000, expanded weights fill 0x84000..0x86000.
  BlockedGemmConfig expanded{256, 128, 128, 64, 64, 128, 4, 0x84000, 0xE8000, GemmDataType::f16_f8_weights(1)};
  // 16-bit accumulators of 128 x 64 entries take 0x4000 bytes and each expanded 64 x 64 block
  // takes 0x2000, giving the ranges above; data at 0x84000 starts inside the expansion.
  plan = plan_blocked_gemm(expanded);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().to_string(), fit);
  expanded.data_base = 0x86000;
  // 0x86000 is the first address past the expanded weights, and from there the plan succeeds.
  EXPECT_TRUE(plan_blocked_gemm(expanded).has_value());
}

}  // namespace
}  // namespace ipu_compiler
