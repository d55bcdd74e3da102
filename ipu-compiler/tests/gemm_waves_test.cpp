/*
 * Checks how plan_blocked_gemm lays out a blocked GEMM as a sequence of phases. For each inner
 * block there is an exchange that brings each tile the blocks it lacks, then an expansion phase
 * when weights are 8-bit, then a GEMM phase that initialises or accumulates into per-tile
 * accumulators. Each wave ends with an evacuation exchange and a copy phase that stores each
 * accumulator into its output block's home. SmallF8Plan builds one four-tile plan in SetUp, and
 * its cases read phases by position through compute() and transfers(). Allocations are looked up
 * by tensor id, following the id layout left, right, output, accumulator, expanded weights,
 * evacuation pieces.
 */
#include <ipu_compiler/gemm.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedule_invariants.hpp"

namespace ipu_compiler {
namespace {

// Builds a TensorId list from raw values so that expected command inputs read as plain numbers.
std::vector<TensorId> ids(std::initializer_list<uint64_t> values) {
  std::vector<TensorId> out;
  for (uint64_t v : values) out.push_back(TensorId{v});
  return out;
}

// Matches the kind exactly, so it finds only the copy staged by that exchange phase, not the
// tensor's home or a copy staged by another phase.
const Allocation* staging_of(const Schedule& schedule, uint64_t tensor, uint16_t tile, uint64_t phase) {
  for (const Allocation& a : schedule.allocations)
    if (a.tensor.value == tensor && a.tile == tile && a.kind == AllocationKind::exchange_staging(phase)) return &a;
  return nullptr;
}

// Returns every allocation of the tensor in schedule order, across all tiles and kinds; the
// pointers stay valid only while the schedule does.
std::vector<const Allocation*> allocations_of(const Schedule& schedule, uint64_t tensor) {
  std::vector<const Allocation*> found;
  for (const Allocation& a : schedule.allocations)
    if (a.tensor.value == tensor) found.push_back(&a);
  return found;
}

// Four tiles, two row blocks of 128 rows, two inner and two column blocks, 8-bit weights.
class SmallF8Plan : public ::testing::Test {
 protected:
  // 2 x 2 left blocks take ids 0..3, 2 x 2 right blocks 4..7 and 2 x 2 outputs 8..11; accumulators
  // follow at 12..15, expanded weights at 16..19 and evacuation pieces from 20.
  void SetUp() override {
    auto result = plan_blocked_gemm(BlockedGemmConfig{.rows = 256,
                                                      .inner_dimension = 128,
                                                      .columns = 128,
                                                      .block_dimension = 64,
                                                      .inner_block_dimension = 64,
                                                      .row_block_dimension = 128,
                                                      .tile_count = 4,
                                                      .data_base = 0xA0000,
                                                      .data_limit = 0xE8000,
                                                      .data_type = GemmDataType::f16_f8_weights(-2)});
    // A fatal failure in SetUp makes googletest skip the test body.
    ASSERT_TRUE(result.has_value()) << result.error();
    plan = std::move(*result);
  }
  // Both helpers dereference the phase as the expected kind, so callers must name compute phases
  // 1, 2, 4, 5 and 7 or exchange phases 0, 3 and 6 of this plan.
  const Phase::Compute& compute(std::size_t p) const { return *plan.schedule.phases[p].as_compute(); }
  const std::vector<Transfer>& transfers(std::size_t p) const { return plan.schedule.phases[p].as_exchange()->transfers; }

  BlockedGemmPlan plan;
};

TEST_F(SmallF8Plan, ResidentBlocks) {
  // Left and right block i sit on tile i: left blocks take 128 x 64 x 2 = 0x4000 bytes from
  // 0xA0000, right blocks 64 x 64 = 0x1000 bytes, and outputs follow, shifted one tile to (i + 1)
  // mod 4.
  for (uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(plan.left[i].tensor.value, i);
    EXPECT_EQ(plan.left[i].tile, i);
    EXPECT_EQ(plan.left[i].address, 0xA0000u);
    EXPECT_EQ(plan.right[i].tensor.value, 4u + i);
    EXPECT_EQ(plan.right[i].tile, i);
    EXPECT_EQ(plan.right[i].address, 0xA4000u);
    EXPECT_EQ(plan.output[i].tensor.value, 8u + i);
    EXPECT_EQ(plan.output[i].tile, (i + 1) % 4);
    EXPECT_EQ(plan.output[i].address, 0xA5000u);
  }
  EXPECT_TRUE(testing::schedule_violations(plan.schedule).empty());
}

TEST_F(SmallF8Plan, ExchangePhasesFetchWhatEachTileLacks) {
  // The single wave runs two inner blocks, each an exchange, an expansion and a GEMM (phases
  // 0..5), then evacuation 6 and copy 7.
  ASSERT_EQ(plan.schedule.phases.size(), 8u);
  // Tile i computes output (i / 2, i % 2) and needs left (row, 0) and right (0, column); left
  // blocks move 16384 bytes and right blocks 4096.
  EXPECT_EQ(transfers(0), (std::vector<Transfer>{{0, 1, TensorId{0}, 16384}, {0, 2, TensorId{4}, 4096},
                                                 {2, 3, TensorId{2}, 16384}, {1, 3, TensorId{5}, 4096}}));
  // Inner block 1 uses left ids 1 and 3 and right ids 6 and 7, resident on tiles 1, 3, 2 and 3, so
  // tile 3 receives nothing.
  EXPECT_EQ(transfers(3), (std::vector<Transfer>{{1, 0, TensorId{1}, 16384}, {2, 0, TensorId{6}, 4096},
                                                 {3, 1, TensorId{7}, 4096}, {3, 2, TensorId{3}, 16384}}));
  // Each accumulator leaves as piece 20 + 2i toward its output's home tile (i + 1) mod 4, carrying
  // 128 x 64 x 2 = 16384 bytes.
  EXPECT_EQ(transfers(6), (std::vector<Transfer>{{0, 1, TensorId{20}, 16384}, {1, 2, TensorId{22}, 16384},
                                                 {2, 3, TensorId{24}, 16384}, {3, 0, TensorId{26}, 16384}}));
  // Staged copies: left blocks are read by the GEMM after the expansion, right blocks by the expansion.
  const Allocation* left = staging_of(plan.schedule, 0, 1, 0);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ((std::pair{left->address, left->size}), (std::pair{0x50000u, 16384u}));
  EXPECT_EQ((std::pair{left->live_from, left->live_until}), (std::pair{uint64_t{0}, uint64_t{2}}));
  const Allocation* right = staging_of(plan.schedule, 4, 2, 0);
  ASSERT_NE(right, nullptr);
  EXPECT_EQ((std::pair{right->address, right->size}), (std::pair{0x54000u, 4096u}));
  EXPECT_EQ((std::pair{right->live_from, right->live_until}), (std::pair{uint64_t{0}, uint64_t{1}}));
  // The second inner block repeats this three phases later: fill 3, expansion 4, GEMM 5.
  const Allocation* left2 = staging_of(plan.schedule, 3, 2, 3);
  ASSERT_NE(left2, nullptr);
  EXPECT_EQ((std::pair{left2->live_from, left2->live_until}), (std::pair{uint64_t{3}, uint64_t{5}}));
  const Allocation* right2 = staging_of(plan.schedule, 7, 1, 3);
  ASSERT_NE(right2, nullptr);
  EXPECT_EQ((std::pair{right2->live_from, right2->live_until}), (std::pair{uint64_t{3}, uint64_t{4}}));
}

TEST_F(SmallF8Plan, ExpansionAndGemmCommands) {
  // For inner block k, tile i expands right block (k, i % 2) into id 16 + i, and its GEMM reads
  // left block (i / 2, k) with that expansion.
  const std::vector<uint64_t> expansion_sources[] = {{4, 5, 4, 5}, {6, 7, 6, 7}};
  const std::vector<std::vector<TensorId>> gemm_inputs[] = {
      {ids({0, 16}), ids({0, 17}), ids({2, 18}), ids({2, 19})},
      {ids({1, 16}), ids({1, 17}), ids({3, 18}), ids({3, 19})}};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    // Each inner block takes three phases, so the expansion is at 1 + 3k and the GEMM at 2 + 3k;
    // op values equal the phase indices here.
    const auto& expansion = compute(1 + 3 * k);
    const auto& gemm = compute(2 + 3 * k);
    EXPECT_EQ(expansion.op.value, 1u + 3 * k);
    EXPECT_EQ(gemm.op.value, 2u + 3 * k);
    ASSERT_EQ(expansion.commands.size(), 4u);
    ASSERT_EQ(gemm.commands.size(), 4u);
    for (uint16_t i = 0; i < 4; ++i) {
      const KernelCommand& e = expansion.commands[i];
      EXPECT_EQ(e.tile, i);
      EXPECT_EQ(e.output.value, 16u + i);
      const TensorId source{expansion_sources[k][i]};
      EXPECT_EQ(e.inputs, (std::vector<TensorId>{source, source}));
      // 4096 matches the 64 x 64 entries of one right block, and both inputs name that same block.
      EXPECT_EQ(e.arguments, (std::vector<uint32_t>{4096, 0xFE}));
      const KernelCommand& g = gemm.commands[i];
      EXPECT_EQ(g.tile, i);
      // GEMM output goes to accumulator 12 + i, with init for inner block 0 and accumulate for
      // inner block 1.
      EXPECT_EQ(g.output.value, 12u + i);
      EXPECT_EQ(g.inputs, gemm_inputs[k][i]);
      EXPECT_TRUE(g.arguments.empty());
      EXPECT_EQ(g.specialization.operation, k == 0 ? "gemm_f16_init_small_rows" : "gemm_f16_accumulate_small_rows");
    }
  }
  const KernelCommand& e = compute(4).commands[0];
  // The 8192 bytes are the 64 x 64 block at two bytes per entry after expansion.
  EXPECT_EQ(e.specialization, (SpecializationKey{"expand_f8_f143_to_f16", {64, 64}, 6, "inner-block-1", 4}));
  EXPECT_EQ(e.metadata, (CommandMetadata{{"label", "expand FP8 weights to FP16"},
                                         {"wave", "0"},
                                         {"inner_block", "1"},
                                         {"bytes", "8192"}}));
  const KernelCommand& g = compute(5).commands[3];
  EXPECT_EQ(g.specialization,
            (SpecializationKey{"gemm_f16_accumulate_small_rows", {128, 64, 64}, 6, "inner-block-1", 32}));
  // Command 3 of phase 5 is output block (1, 1) on tile 3, covering rows 128..256 with 128 x 64 x
  // 2 = 16384 output bytes.
  EXPECT_EQ(g.metadata, (CommandMetadata{{"label", "GEMM block (1, 1) inner block 1"},
                                         {"wave", "0"},
                                         {"output_block_row", "1"},
                                         {"output_block_column", "1"},
                                         {"inner_block", "1"},
                                         {"row_start", "128"},
                                         {"rows", "128"},
                                         {"output_bytes", "16384"},
                                         {"block_dimension", "64"},
                                         {"inner_block_dimension", "64"}}));
  // Expanded weights: one home per inner block at the same address, each live for its own GEMM.
  const auto expanded = allocations_of(plan.schedule, 16);
  // Both inner blocks reuse id 16 at 0x84000, just past tile 0's 0x4000-byte accumulator; lives
  // 1..2 and 4..5 don't overlap, so the same bytes serve both.
  ASSERT_EQ(expanded.size(), 2u);
  EXPECT_EQ(*expanded[0], (Allocation{TensorId{16}, 0, 0x84000, 8192, 1, 2, AllocationKind::home()}));
  EXPECT_EQ(*expanded[1], (Allocation{TensorId{16}, 0, 0x84000, 8192, 4, 5, AllocationKind::home()}));
}

TEST_F(SmallF8Plan, EvacuationAndCopy) {
  // Accumulators live over the whole wave.
  for (uint16_t i = 0; i < 4; ++i) {
    // Each accumulator lives from phase 0 to copy phase 7, the last phase of the single wave.
    const auto accumulator = allocations_of(plan.schedule, 12 + i);
    ASSERT_EQ(accumulator.size(), 1u);
    EXPECT_EQ(*accumulator[0], (Allocation{TensorId{12u + i}, i, 0x80000, 16384, 0, 7, AllocationKind::home()}));
  }
  // Piece 20: the accumulator view, its staging copy on the home tile, its place in output block 8.
  const auto piece = allocations_of(plan.schedule, 20);
  // The view shares tile 0's accumulator bytes only during exchange 6, the staged copy on tile 1
  // lasts until the copy phase, and the final place is output block 8's 0xA5000 from phase 7 on.
  ASSERT_EQ(piece.size(), 3u);
  EXPECT_EQ(*piece[0], (Allocation{TensorId{20}, 0, 0x80000, 16384, 6, 6, AllocationKind::home()}));
  EXPECT_EQ(*piece[1], (Allocation{TensorId{20}, 1, 0x50000, 16384, 6, 7, AllocationKind::exchange_staging(6)}));
  EXPECT_EQ(*piece[2], (Allocation{TensorId{20}, 1, 0xA5000, 16384, 7, live_forever, AllocationKind::home()}));

  const auto& copy = compute(7);
  EXPECT_EQ(copy.op.value, 7u);
  ASSERT_EQ(copy.commands.size(), 4u);
  // Copies run on each output's home tile, (i + 1) mod 4.
  const uint16_t tiles[] = {1, 2, 3, 0};
  for (uint16_t i = 0; i < 4; ++i) {
    const KernelCommand& c = copy.commands[i];
    EXPECT_EQ(c.tile, tiles[i]);
    EXPECT_EQ(c.output.value, 20u + 2 * i);
    // Input and output are the same piece id, which names both its staged copy and its home on
    // that tile.
    EXPECT_EQ(c.inputs, (std::vector<TensorId>{c.output, c.output}));
    // 16384 bytes are 2048 eight-byte words, and 2048 = 341 x 6 + 2, which matches the last two
    // arguments.
    EXPECT_EQ(c.arguments, (std::vector<uint32_t>{2048, 341, 2}));
    EXPECT_EQ(c.specialization, (SpecializationKey{"copy_u64", {2048}, 6, "output-wave-0-rows-0..128", 8}));
  }
  EXPECT_EQ(copy.commands[0].metadata, (CommandMetadata{{"label", "store GEMM block (0, 0) rows 0..128"},
                                                        {"wave", "0"},
                                                        {"output_block_row", "0"},
                                                        {"output_block_column", "0"},
                                                        {"row_start", "0"},
                                                        {"rows", "128"},
                                                        {"bytes", "16384"}}));
  // Command 3 stores output block (1, 1), which starts at row 128.
  EXPECT_EQ(copy.commands[3].metadata.get("row_start"), "128");
}

TEST(GemmWaves, BlockTallerThanOneTransferIsEvacuatedInTwoPieces) {
  // 200 rows of F16 make each output block 200 x 64 x 2 = 25600 bytes, and each block is evacuated
  // as two pieces.
  const auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 200,
                                                        .inner_dimension = 128,
                                                        .columns = 128,
                                                        .block_dimension = 64,
                                                        .inner_block_dimension = 64,
                                                        .row_block_dimension = 200,
                                                        .tile_count = 2,
                                                        .data_base = 0xA0000,
                                                        .data_limit = 0xE8000,
                                                        .data_type = GemmDataType::f16()});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto& schedule = plan->schedule;
  // L 2, R 4, O 2: evacuation pieces start at tensor 12.
  EXPECT_EQ(schedule.phases[schedule.phases.size() - 2].as_exchange()->transfers,
            (std::vector<Transfer>{{0, 1, TensorId{12}, 16512},
                                   {0, 1, TensorId{13}, 9088},
                                   {1, 0, TensorId{14}, 16512},
                                   {1, 0, TensorId{15}, 9088}}));
  // The split is 129 + 71 rows of 128 bytes: 16512 + 9088 = 25600; the copy arguments are 2064 =
  // 16512 / 8 = 344 x 6 + 0 and 1136 = 9088 / 8 = 189 x 6 + 2.
  const auto& copy = schedule.phases.back().as_compute()->commands;
  ASSERT_EQ(copy.size(), 4u);
  EXPECT_EQ(copy[0].arguments, (std::vector<uint32_t>{2064, 344, 0}));
  EXPECT_EQ(copy[0].specialization, (SpecializationKey{"copy_u64", {2064}, 6, "output-wave-0-rows-0..129", 8}));
  EXPECT_EQ(copy[1].arguments, (std::vector<uint32_t>{1136, 189, 2}));
  EXPECT_EQ(copy[1].specialization, (SpecializationKey{"copy_u64", {1136}, 6, "output-wave-0-rows-129..200", 8}));
  EXPECT_EQ(copy[1].metadata.get("label"), "store GEMM block (0, 0) rows 129..200");
  EXPECT_EQ(copy[1].metadata.get("row_start"), "129");
  EXPECT_EQ(copy[1].metadata.get("rows"), "71");
  // The second piece keeps the first piece's 16512-byte offset in the accumulator, the staging
  // area and the output block on output 0's home tile 1.
  const uint32_t output_address = plan->output[0].address;
  const auto second = allocations_of(schedule, 13);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0]->address, 0x80000u + 16512);
  EXPECT_EQ(second[1]->address, 0x50000u + 16512);
  EXPECT_EQ(second[2]->address, output_address + 16512);
  EXPECT_EQ(second[2]->tile, 1);
  EXPECT_TRUE(testing::schedule_violations(schedule).empty());
}

TEST(GemmWaves, DefaultLayerIsOneWaveOf66Phases) {
  const auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 512,
                                                        .inner_dimension = 2048,
                                                        .columns = 2048,
                                                        .block_dimension = 64,
                                                        .inner_block_dimension = 64,
                                                        .row_block_dimension = 13,
                                                        .tile_count = 1472,
                                                        .data_base = 0xA0000,
                                                        .data_limit = 0xE8000,
                                                        .data_type = GemmDataType::f32()});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto& phases = plan->schedule.phases;
  // 32 inner blocks give 32 exchange and GEMM pairs in phases 0..63, with no expansion for F32,
  // then evacuation 64 and copy 65.
  ASSERT_EQ(phases.size(), 66u);
  for (std::size_t p = 0; p < 64; ++p) ASSERT_EQ(phases[p].is_exchange(), p % 2 == 0) << p;
  ASSERT_TRUE(phases[64].is_exchange());
  ASSERT_TRUE(phases[65].is_compute());
  const auto& init = phases[1].as_compute()->commands;
  ASSERT_EQ(init.size(), 1280u);
  // Output i runs on tile i; the first 1024 outputs are the 13-row blocks (row blocks 0..31 x 32
  // columns) and use large_rows, while the 12-row blocks use small_rows.
  for (uint16_t i = 0; i < 1280; ++i) {
    ASSERT_EQ(init[i].tile, i);
    ASSERT_EQ(init[i].specialization.operation, i < 1024 ? "gemm_f32_init_large_rows" : "gemm_f32_init_small_rows");
  }
  EXPECT_EQ(phases[3].as_compute()->commands[0].specialization.operation, "gemm_f32_accumulate_large_rows");
  EXPECT_EQ(phases[63].as_compute()->commands[1279].specialization.operation, "gemm_f32_accumulate_small_rows");
  // Every block leaves in one piece; block (0, 0) is stored on tile 1.
  EXPECT_EQ(phases[64].as_exchange()->transfers.size(), 1280u);
  // Block (0, 0) is 13 x 64 x 4 = 3328 bytes, which is 416 words, or 69 x 6 + 2.
  const KernelCommand& copy = phases[65].as_compute()->commands[0];
  EXPECT_EQ(copy.tile, 1);
  EXPECT_EQ(copy.metadata.get("bytes"), "3328");
  EXPECT_EQ(copy.arguments, (std::vector<uint32_t>{416, 69, 2}));
}

TEST(GemmWaves, SeveralWavesReuseTheAccumulatorTile) {
  // 8 output blocks over 3 tiles: waves of 3, 3 and 2 blocks, 4 phases each.
  const auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 48,
                                                        .inner_dimension = 64,
                                                        .columns = 128,
                                                        .block_dimension = 64,
                                                        .inner_block_dimension = 64,
                                                        .row_block_dimension = 12,
                                                        .tile_count = 3,
                                                        .data_base = 0xA0000,
                                                        .data_limit = 0xE8000,
                                                        .data_type = GemmDataType::f32()});
  // 48 rows in blocks of 12 give 4 row blocks, and 128 columns give 2 column blocks over one inner
  // block, for 4 left, 2 right and 8 outputs.
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const Schedule& schedule = plan->schedule;
  // Each wave is an exchange, a GEMM, an evacuation exchange and a copy, so wave w starts at phase
  // 4w.
  ASSERT_EQ(schedule.phases.size(), 12u);
  // L 4, R 2, O 8: accumulators from tensor 14.
  for (uint64_t o = 0; o < 8; ++o) {
    SCOPED_TRACE(o);
    // Output o runs in wave o / 3 on tile o % 3, reusing 0x80000 there; its accumulator lives
    // 4w..4w+3, so waves on one tile never overlap.
    const uint64_t wave = o / 3;
    const auto accumulator = allocations_of(schedule, 14 + o);
    ASSERT_EQ(accumulator.size(), 1u);
    EXPECT_EQ(accumulator[0]->tile, o % 3);
    EXPECT_EQ(accumulator[0]->address, 0x80000u);
    EXPECT_EQ((std::pair{accumulator[0]->live_from, accumulator[0]->live_until}),
              (std::pair{4 * wave, 4 * wave + 3}));
    const auto& gemm = schedule.phases[4 * wave + 1].as_compute()->commands;
    EXPECT_EQ(gemm[o % 3].output.value, 14 + o);
  }
  EXPECT_EQ(schedule.phases[9].as_compute()->commands.size(), 2u);  // the last wave leaves tile 2 idle
  // A later wave's commands name its own blocks: wave 1 starts at block 3, row block 1, column block 1.
  EXPECT_EQ(schedule.phases[5].as_compute()->commands[0].metadata,
            (CommandMetadata{{"label", "GEMM block (1, 1) inner block 0"},
                             {"wave", "1"},
                             {"output_block_row", "1"},
                             {"output_block_column", "1"},
                             {"inner_block", "0"},
                             {"row_start", "12"},
                             {"rows", "12"},
                             {"output_bytes", "3072"},
                             {"block_dimension", "64"},
                             {"inner_block_dimension", "64"}}));
  // Roles count rows within the block; the metadata names the matrix rows.
  const KernelCommand& last_copy = schedule.phases[11].as_compute()->commands[1];
  // Wave 2 holds outputs 6 and 7, both in row block 3, so block rows 0..12 are matrix rows 36..48.
  EXPECT_EQ(last_copy.specialization.role, "output-wave-2-rows-0..12");
  EXPECT_EQ(last_copy.metadata.get("row_start"), "36");
  EXPECT_TRUE(testing::schedule_violations(schedule).empty());
}

TEST(GemmWaves, ExchangeOfResidentOperandsIsStillAPhase) {
  const auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 24,
                                                        .inner_dimension = 128,
                                                        .columns = 64,
                                                        .block_dimension = 64,
                                                        .inner_block_dimension = 64,
                                                        .row_block_dimension = 24,
                                                        .tile_count = 1,
                                                        .data_base = 0xA0000,
                                                        .data_limit = 0xE8000,
                                                        .data_type = GemmDataType::f32()});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // One tile with two inner blocks gives two exchange and GEMM pairs plus evacuation and copy, 6
  // phases; the exchanges stay in place with nothing to move, so the phase indices keep their
  // pattern.
  ASSERT_EQ(plan->schedule.phases.size(), 6u);
  EXPECT_TRUE(plan->schedule.phases[0].as_exchange()->transfers.empty());
  EXPECT_TRUE(plan->schedule.phases[2].as_exchange()->transfers.empty());
}

}  // namespace
}  // namespace ipu_compiler
