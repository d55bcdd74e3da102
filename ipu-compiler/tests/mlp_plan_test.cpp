/*
 * Checks plan_blocked_mlp, which turns a BlockedMlpConfig into one schedule for a chain of blocked
 * GEMM layers, each followed by an activation transition (an exchange phase, then a GeLU compute
 * phase). The tests also check the steps the planner is built from: resident_end, maximum_tensor,
 * remap_tensors, defer_single_wave_output, append_activation_transition, append_schedule and
 * annotate_layer. Each layer but the last drops its GEMM's evacuation exchange and copy phase and
 * instead forwards its accumulators straight into the next GeLU. The two dropped phases are
 * replaced by the two transition phases, and one more transition follows the last layer, so a plan
 * has layers × GEMM phases + 2 phases. Tensor IDs are shifted so that each layer's IDs start just
 * above the previous layer's largest. Lifetimes that start at zero stay at zero when a layer is
 * appended.
 */
#include <ipu_compiler/mlp.hpp>
#include <ipu_compiler_testing/allocations.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "schedule_invariants.hpp"

namespace ipu_compiler {
namespace {

using ipu_compiler_testing::home;
using ipu_compiler_testing::staging;

// Large shape used by the DefaultMlp suite. A row block dimension of 13 does not divide the batch
// of 512, so output blocks come out with 12 or 13 rows.
BlockedMlpConfig default_mlp() {
  return BlockedMlpConfig{.batch = 512,
                          .width = 2048,
                          .layers = 8,
                          .block_dimension = 64,
                          .inner_block_dimension = 64,
                          .row_block_dimension = 13,
                          .tile_count = 1472,
                          .data_base = 0xA0000,
                          .data_limit = 0xE8000,
                          .data_type = GemmDataType::f32()};
}

// Three small layers: 2 x 2 output blocks of 12 rows over 8 tiles, 6 phases per GEMM.
BlockedMlpConfig small_mlp() {
  return BlockedMlpConfig{.batch = 24,
                          .width = 128,
                          .layers = 3,
                          .block_dimension = 64,
                          .inner_block_dimension = 64,
                          .row_block_dimension = 12,
                          .tile_count = 8,
                          .data_base = 0xA0000,
                          .data_limit = 0xE8000,
                          .data_type = GemmDataType::f32()};
}

// Every element of a rows x columns matrix is covered by exactly one block.
::testing::AssertionResult covers_exactly_once(const std::vector<BlockPlacement>& blocks, uint32_t rows,
                                               uint32_t columns) {
  // One counter per element, indexed row-major. The size_t product keeps rows × columns from
  // wrapping in 32 bits, and a uint8_t is enough because the check stops as soon as any counter
  // reaches 2.
  std::vector<uint8_t> hits(std::size_t{rows} * columns, 0);
  // Bounds are checked before any element is marked, so a block that leaves the matrix never
  // indexes outside hits.
  for (const BlockPlacement& b : blocks) {
    if (b.row_start + b.rows > rows || b.column_start + b.columns > columns)
      return ::testing::AssertionFailure() << "block of tensor " << b.tensor.value << " leaves the matrix";
    // Widening row_start to uint32_t keeps the loop end in unsigned 32-bit arithmetic instead of
    // the 16-bit field type.
    for (uint32_t r = b.row_start; r < uint32_t{b.row_start} + b.rows; ++r)
      for (uint32_t c = b.column_start; c < uint32_t{b.column_start} + b.columns; ++c)
        if (++hits[std::size_t{r} * columns + c] > 1)
          return ::testing::AssertionFailure() << "element (" << r << ", " << c << ") covered twice";
  }
  // A second pass finds gaps. The index is reported flattened: element (1, 0) of a 2048-column
  // matrix is reported as 2048.
  for (std::size_t i = 0; i < hits.size(); ++i)
    if (hits[i] == 0) return ::testing::AssertionFailure() << "element " << i << " not covered";
  return ::testing::AssertionSuccess();
}

// Precondition: phase p exists, or at() throws, and it is of the requested kind, because the
// returned pointer is dereferenced unchecked.
const Phase::Compute& compute(const Schedule& s, std::size_t p) { return *s.phases.at(p).as_compute(); }
const std::vector<Transfer>& transfers(const Schedule& s, std::size_t p) { return s.phases.at(p).as_exchange()->transfers; }

// Shares one plan of default_mlp() among its tests, because the 8-layer, 1472-tile plan is large
// to build.
class DefaultMlp : public ::testing::Test {
 protected:
  // Runs once before the suite's first test and moves the planned result into the static plan_.
  static void SetUpTestSuite() {
    auto result = plan_blocked_mlp(default_mlp());
    ASSERT_TRUE(result.has_value()) << result.error();
    plan_ = std::make_unique<BlockedMlpPlan>(std::move(*result));
  }
  static void TearDownTestSuite() { plan_.reset(); }
  static std::unique_ptr<BlockedMlpPlan> plan_;
};
// Out-of-class definition of the static member; it starts null until SetUpTestSuite fills it.
std::unique_ptr<BlockedMlpPlan> DefaultMlp::plan_;

TEST_F(DefaultMlp, PhasesAndCoverage) {
  const BlockedMlpPlan& plan = *plan_;
  // 8 layers of 66 GEMM phases each, plus the 2 phases of the final transition.
  EXPECT_EQ(plan.schedule.phases.size(), 8u * 66 + 2);
  EXPECT_EQ(plan.schedule.tile_count, 1472);
  // The MLP planner leaves layouts and peak SRAM figures empty.
  EXPECT_TRUE(plan.schedule.layouts.empty());
  EXPECT_TRUE(plan.schedule.peak_sram.empty());
  EXPECT_TRUE(covers_exactly_once(plan.input, 512, 2048));
  EXPECT_TRUE(covers_exactly_once(plan.output, 512, 2048));
  ASSERT_EQ(plan.weights.size(), 8u);
  // Each layer's weights form a full width × width matrix.
  for (const auto& weights : plan.weights) EXPECT_TRUE(covers_exactly_once(weights, 2048, 2048));
  // The planner splits the 512 rows into blocks of 12 or 13 rows rather than using a short
  // remainder block.
  for (const BlockPlacement& b : plan.output) ASSERT_TRUE(b.rows == 12 || b.rows == 13);
  // Final output blocks sit above every layer's data.
  for (const BlockPlacement& b : plan.output) ASSERT_GE(b.address, plan.weights.back()[0].address);
}

TEST_F(DefaultMlp, FirstLayerAccumulatorFeedsTheGelu) {
  const Schedule& schedule = plan_->schedule;
  // Layer 0 keeps 64 GEMM phases; its transition is exchange 64 and GeLU 65.
  EXPECT_TRUE(transfers(schedule, 64).empty());
  const auto& gelu = compute(schedule, 65);
  // 1280 commands is one per output block. 2048 / 64 gives 32 column blocks, so there are 40 row
  // blocks; 32 of 13 rows and 8 of 12 rows make up the 512 rows.
  ASSERT_EQ(gelu.commands.size(), 1280u);
  const KernelCommand& first = gelu.commands[0];
  EXPECT_EQ(first.tile, 0);
  EXPECT_EQ(first.specialization.operation, "gelu_c16_to_a8");
  const TensorId accumulator = first.inputs[0];
  const Allocation* home = nullptr;
  // Finds tile 0's allocation of the accumulator the first GeLU reads; if there are several, the
  // last match is kept.
  for (const Allocation& a : schedule.allocations)
    if (a.tensor == accumulator && a.tile == 0) home = &a;
  ASSERT_NE(home, nullptr);
  // The accumulator lives from the start of the schedule until the GeLU at phase 65 has read it.
  EXPECT_EQ(home->live_from, 0u);
  EXPECT_EQ(home->live_until, 65u);
  EXPECT_EQ(home->address, 0x80000u);
  // Cross-checks the raw allocation against AllocationIndex's lookup for a compute input at phase
  // 65.
  const AllocationIndex index(schedule.allocations);
  EXPECT_EQ(index.compute_input_address(accumulator, 0, 65), 0x80000u);
  // It writes layer 1's left block 0 (layer 0 used tensors up to 8702), above layer 0's data.
  EXPECT_EQ(first.output, TensorId{8703});
  EXPECT_EQ(index.home_address(first.output, 0), 0xA5A00u);
}

TEST_F(DefaultMlp, MeetsTheStructuralInvariants) {
  // schedule_violations returns a description of each broken structural rule; an empty list means
  // all hold.
  EXPECT_EQ(testing::schedule_violations(plan_->schedule), std::vector<std::string>{});
}

TEST(MlpInvariants, HoldForSeveralShapes) {
  struct Case {
    const char* name;
    BlockedMlpConfig config;
    std::size_t phases;
  };
  // Each case gives the expected phase count, mostly as layers × GEMM phases + 2.
  const std::vector<Case> cases = {
      {"three small F32 layers", small_mlp(), 3 * 6 + 2},
      {"two F16 layers with 8-bit weights",
       BlockedMlpConfig{.batch = 256,
                        .width = 128,
                        .layers = 2,
                        .block_dimension = 64,
                        .inner_block_dimension = 64,
                        .row_block_dimension = 128,
                        .tile_count = 4,
                        .data_base = 0xA0000,
                        .data_limit = 0xE8000,
                        .data_type = GemmDataType::f16_f8_weights(3)},
       2 * 8 + 2},
      {"one F16 layer with inner block unlike the block",
       BlockedMlpConfig{.batch = 24,
                        .width = 256,
                        .layers = 1,
                        .block_dimension = 128,
                        .inner_block_dimension = 64,
                        .row_block_dimension = 24,
                        .tile_count = 4,
                        .data_base = 0xA0000,
                        .data_limit = 0xE8000,
                        .data_type = GemmDataType::f16()},
       4 * 2 + 2 + 2},
      // Eight output blocks on one tile: eight waves of six phases.
      {"one layer in several waves on one tile",
       BlockedMlpConfig{.batch = 48,
                        .width = 128,
                        .layers = 1,
                        .block_dimension = 64,
                        .inner_block_dimension = 64,
                        .row_block_dimension = 12,
                        .tile_count = 1,
                        .data_base = 0xA0000,
                        .data_limit = 0xE8000,
                        .data_type = GemmDataType::f32()},
       8 * 6 + 2},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure inside the loop with the case name.
    SCOPED_TRACE(c.name);
    // Each shape is planned from scratch and must succeed before its plan is inspected.
    const auto plan = plan_blocked_mlp(c.config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->schedule.phases.size(), c.phases);
    EXPECT_EQ(testing::schedule_violations(plan->schedule), std::vector<std::string>{});
    EXPECT_TRUE(covers_exactly_once(plan->input, c.config.batch, c.config.width));
    EXPECT_TRUE(covers_exactly_once(plan->output, c.config.batch, c.config.width));
  }
}

TEST(MlpPlan, SmallPlanLayersTransitionsAndLabels) {
  const auto plan = plan_blocked_mlp(small_mlp());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const Schedule& s = plan->schedule;
  // 20 = 3 × 6 + 2. Layers 0 and 1 keep GEMM phases 0..3 and 6..9, layer 2 keeps all of 12..17,
  // and the transitions sit at 4/5, 10/11 and 18/19.
  ASSERT_EQ(s.phases.size(), 20u);
  // Layers 0 and 1 lose their evacuation and copy; layer 2 keeps them.
  for (std::size_t p : {4, 10, 18}) ASSERT_TRUE(s.phases[p].is_exchange()) << p;
  EXPECT_EQ(compute(s, 5).commands[0].specialization.operation, "gelu_c16_to_a8");
  EXPECT_EQ(compute(s, 11).commands[0].specialization.operation, "gelu_c16_to_a8");
  // Phase 17 is layer 2's copy phase, kept because layer 2 is the last layer.
  EXPECT_EQ(compute(s, 17).commands[0].specialization.operation, "copy_u64");
  EXPECT_EQ(compute(s, 19).commands[0].specialization.operation, "gelu_c16_to_a8");
  // Every compute phase's op ID equals its phase index across the whole concatenated schedule.
  for (std::size_t p = 0; p < s.phases.size(); ++p)
    if (const auto* c = s.phases[p].as_compute()) {
      EXPECT_EQ(c->op.value, p);
    }

  // Layer 1's tensors follow layer 0's largest (evacuation piece 26).
  EXPECT_EQ(plan->weights[1][0].tensor.value, 27u + 4);
  // Phase 7 is layer 1's GEMM compute (6 + 1); its first input is layer 1's left block 0.
  EXPECT_EQ(compute(s, 7).commands[0].inputs[0].value, 27u);

  // Layer 2's GEMM and copy commands carry the layer; its GeLUs are labelled without a prefix.
  const KernelCommand& gemm = compute(s, 13).commands[0];
  EXPECT_EQ(gemm.metadata.get("label"), "MLP layer 2: GEMM block (0, 0) inner block 0");
  EXPECT_EQ(gemm.metadata.get("layer"), "2");
  // 12 rows of 64 FP32 columns.
  EXPECT_EQ(gemm.metadata, (CommandMetadata{{"block_dimension", "64"},
                                            {"inner_block", "0"},
                                            {"inner_block_dimension", "64"},
                                            {"label", "MLP layer 2: GEMM block (0, 0) inner block 0"},
                                            {"layer", "2"},
                                            {"output_block_column", "0"},
                                            {"output_block_row", "0"},
                                            {"output_bytes", "3072"},
                                            {"row_start", "0"},
                                            {"rows", "12"},
                                            {"wave", "0"}}));
  // The fourth command covers output block (1, 1), whose rows start at 12.
  EXPECT_EQ(compute(s, 13).commands[3].metadata.get("label"), "MLP layer 2: GEMM block (1, 1) inner block 0");
  EXPECT_EQ(compute(s, 13).commands[3].metadata.get("row_start"), "12");
  // The copy label gives a half-open row range: rows 0..12 are rows 0 to 11.
  EXPECT_EQ(compute(s, 17).commands[0].metadata.get("label"), "MLP layer 2: store GEMM block (0, 0) rows 0..12");
  const KernelCommand& gelu = compute(s, 19).commands[3];
  EXPECT_EQ(gelu.arguments, (std::vector<uint32_t>{12, 2, 0}));
  EXPECT_EQ(gelu.specialization, (SpecializationKey{"gelu_c16_to_a8", {12, 64}, 6, "layer-2", 8}));
  EXPECT_EQ(gelu.metadata, (CommandMetadata{{"label", "MLP layer 2 GeLU"},
                                            {"layer", "2"},
                                            {"rows", "12"},
                                            {"columns", "64"},
                                            {"output_block_row", "1"},
                                            {"output_block_column", "1"}}));
  // The last GeLU writes directly into the plan's final output blocks, on the same tiles.
  EXPECT_EQ(gelu.output, plan->output[3].tensor);
  EXPECT_EQ(gelu.tile, plan->output[3].tile);

  // The final transition moves every block: output block i lives on tile i + 1, its final block on tile i.
  const auto& last = transfers(s, 18);
  // Each of the 4 output blocks is moved by one transfer of 12 × 64 × 4 = 3072 bytes.
  ASSERT_EQ(last.size(), 4u);
  for (uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(last[i].source_tile, i + 1);
    EXPECT_EQ(last[i].destination_tile, i);
    EXPECT_EQ(last[i].bytes, 12u * 64 * 4);
  }
  // Intermediate transitions stay on their tiles: the accumulators are read in place.
  EXPECT_TRUE(transfers(s, 4).empty());
  EXPECT_TRUE(transfers(s, 10).empty());
}

// The planner marks each layer's commands as it plans them; they must be what annotate_layer makes of
// the layer's GEMM commands: every label prefixed, every command given the layer, nothing else changed.
TEST(MlpPlan, LayerCommandsAreTheAnnotatedGemmCommands) {
  // The same shape as the 8-bit-weights case in HoldForSeveralShapes: 2 layers on 4 tiles with one
  // 128-row block.
  BlockedMlpConfig f8 = small_mlp();
  f8.batch = 256;
  f8.layers = 2;
  f8.row_block_dimension = 128;
  f8.tile_count = 4;
  f8.data_type = GemmDataType::f16_f8_weights(3);
  for (const BlockedMlpConfig& config : {small_mlp(), f8}) {
    // The layer count (3 or 2) tells the two configurations apart in failure output.
    SCOPED_TRACE(config.layers);
    const auto plan = plan_blocked_mlp(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // The standalone GEMM each layer plans: batch rows by width inner by width columns, with the
    // same blocking, tiles, address range and data type.
    auto gemm = plan_blocked_gemm(BlockedGemmConfig{config.batch, config.width, config.width, config.block_dimension,
                                                    config.inner_block_dimension, config.row_block_dimension,
                                                    config.tile_count, config.data_base, config.data_limit,
                                                    config.data_type});
    ASSERT_TRUE(gemm.has_value()) << gemm.error();
    const std::size_t gemm_phases = gemm->schedule.phases.size();
    for (uint16_t layer = 0; layer < config.layers; ++layer) {
      SCOPED_TRACE(layer);
      // Copied per layer, so each layer's annotation starts from the unannotated GEMM schedule.
      Schedule expected = gemm->schedule;
      annotate_layer(expected, layer);
      // Each layer but the last loses its evacuation and copy; a transition precedes every layer but the first.
      const bool last = layer + 1 == config.layers;
      // layer × gemm_phases is the layer's first phase, because the 2 dropped phases of each
      // earlier layer are exactly replaced by its 2 transition phases. In the small plan, layer 1
      // starts at 6 × 1 = 6.
      const std::size_t first = layer * gemm_phases;
      // For all but the last layer, the last two GEMM phases (evacuation and copy) are absent from
      // the MLP schedule and are skipped.
      for (std::size_t p = 0; p < gemm_phases - (last ? 0 : 2); ++p) {
        const auto* want = expected.phases[p].as_compute();
        // Only compute phases are compared; the expected schedule's exchange phases are skipped.
        if (want == nullptr) continue;
        const auto& got = compute(plan->schedule, first + p).commands;
        ASSERT_EQ(got.size(), want->commands.size()) << p;
        for (std::size_t i = 0; i < got.size(); ++i) {
          // Commands are compared field by field, leaving out tensor IDs, which differ for layers
          // whose IDs are shifted.
          EXPECT_EQ(got[i].metadata, want->commands[i].metadata) << p << " " << i;
          EXPECT_EQ(got[i].specialization, want->commands[i].specialization) << p << " " << i;
          EXPECT_EQ(got[i].arguments, want->commands[i].arguments) << p << " " << i;
          EXPECT_EQ(got[i].tile, want->commands[i].tile) << p << " " << i;
        }
      }
    }
  }
}

TEST(MlpPlan, LaterLayersKeepLifetimesThatStartAtZero) {
  const auto plan = plan_blocked_mlp(small_mlp());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const Schedule& s = plan->schedule;
  // Layer 1 (phases 6..9, tensors from 27): its accumulators (L 4 + R 4 + O 4 on) and first staging.
  const uint64_t accumulator = 27 + 12;
  const uint64_t first_exchange = 6;
  bool saw_accumulator = false;
  bool saw_staging = false;
  for (const Allocation& a : s.allocations) {
    if (a.tensor.value == accumulator) {
      saw_accumulator = true;
      EXPECT_EQ(a.live_from, 0u);
      // 11 is the phase of the GeLU after layer 1 (its transition is 10/11); the start stays at 0
      // instead of being shifted to 6.
      EXPECT_EQ(a.live_until, 6u + 5);  // moved by the layer's first phase
    }
    // Staging buffers of layer 1's first exchange (phase 6) keep their zero start and end one
    // phase later.
    if (const auto* staging = a.kind.as_exchange_staging(); staging && staging->phase == first_exchange) {
      saw_staging = true;
      EXPECT_EQ(a.live_from, 0u);
      EXPECT_EQ(a.live_until, first_exchange + 1);
    }
    // Homes of layer 1's left, right and output blocks (tensors 27..38) are resident for the whole
    // schedule.
    if (a.tensor.value >= 27 && a.tensor.value < 27 + 12 && a.kind.is_home()) {
      EXPECT_EQ(a.live_from, 0u);
      EXPECT_EQ(a.live_until, live_forever);
    }
  }
  EXPECT_TRUE(saw_accumulator);
  EXPECT_TRUE(saw_staging);
}

TEST(MlpPlan, OneLayerKeepsTheWholeGemm) {
  BlockedMlpConfig config = small_mlp();
  config.layers = 1;
  const auto plan = plan_blocked_mlp(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // One 6-phase GEMM plus the final transition; with no next layer, nothing is dropped.
  ASSERT_EQ(plan->schedule.phases.size(), 6u + 2);
  // Phase 5 is the GEMM's copy phase, kept because the only layer is also the last.
  EXPECT_EQ(compute(plan->schedule, 5).commands[0].specialization.operation, "copy_u64");
  EXPECT_EQ(plan->weights.size(), 1u);
  // Phase 6 is the final transition's exchange, moving each of the 4 output blocks.
  EXPECT_EQ(transfers(plan->schedule, 6).size(), 4u);
}

TEST(MlpPlan, FinalOutputMayEndExactlyAtTheLimit) {
  // One 24 x 64 block per matrix over 2 tiles: tile 1's data ends at 0xA5800, the final block on
  // tile 0 then ends at 0xA7000.
  BlockedMlpConfig config{24, 64, 1, 64, 64, 24, 2, 0xA0000, 0xA7000, GemmDataType::f32()};
  const auto fits = plan_blocked_mlp(config);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  // The final block ends at 0xA5800 + 24 × 64 × 4 = 0xA5800 + 0x1800 = 0xA7000, exactly the limit,
  // which is accepted.
  EXPECT_EQ(fits->output[0].address, 0xA5800u);
  // One byte lower, the same block no longer fits and planning fails.
  config.data_limit = 0xA6FFF;
  const auto refused = plan_blocked_mlp(config);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "SRAM allocation failed: MLP resident data exhausts tile 0: 0xa7000 exceeds 0xa6fff");
}

TEST(MlpPlan, RefusesShapesItCannotPlan) {
  struct Case {
    const char* name;
    BlockedMlpConfig config;
    const char* display;
  };
  // Layer count is checked before any GEMM is planned, so the zero row block below must not
  // produce the GEMM error.
  BlockedMlpConfig no_layers = default_mlp();
  no_layers.layers = 0;
  no_layers.row_block_dimension = 0;  // would fail in GEMM planning, which must not be reached
  BlockedMlpConfig zero_row_block = small_mlp();
  zero_row_block.row_block_dimension = 0;
  // Each case gives the exact error text to_string() must produce.
  const std::vector<Case> cases = {
      {"no layers", no_layers, "invalid graph: blocked MLP requires at least one layer"},
      {"GEMM errors pass through", zero_row_block,
       "invalid graph: blocked GEMM requires a non-zero row block dimension"},
      {"inner block unlike the block",
       BlockedMlpConfig{.batch = 24,
                        .width = 128,
                        .layers = 2,
                        .block_dimension = 64,
                        .inner_block_dimension = 32,
                        .row_block_dimension = 12,
                        .tile_count = 16,
                        .data_base = 0xA0000,
                        .data_limit = 0xE8000,
                        .data_type = GemmDataType::f32()},
       "invalid graph: MLP activation block counts differ between layers"},
      {"several waves with two layers",
       BlockedMlpConfig{.batch = 24,
                        .width = 128,
                        .layers = 2,
                        .block_dimension = 64,
                        .inner_block_dimension = 64,
                        .row_block_dimension = 12,
                        .tile_count = 3,
                        .data_base = 0xA0000,
                        .data_limit = 0xE8000,
                        .data_type = GemmDataType::f32()},
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      {"several waves with one layer",
       BlockedMlpConfig{.batch = 24,
                        .width = 128,
                        .layers = 1,
                        .block_dimension = 64,
                        .inner_block_dimension = 64,
                        .row_block_dimension = 12,
                        .tile_count = 3,
                        .data_base = 0xA0000,
                        .data_limit = 0xE8000,
                        .data_type = GemmDataType::f32()},
       "invalid graph: MLP transition assigns multiple blocks to one destination tile"},
  };
  // Every case must be refused with its own message, not merely fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_blocked_mlp(c.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().to_string(), c.display);
  }
}

// ---- the planner's steps --------------------------------------------------------------------------

BlockPlacement block(uint64_t tensor, uint16_t tile, uint32_t address, uint16_t row_start, uint16_t rows,
                     uint16_t column_start = 0, uint16_t columns = 64) {
  // Builds a placement with the given tensor, tile, address and extent; the two fields between
  // address and row_start stay zero.
  return BlockPlacement{TensorId{tensor}, tile, address, 0, 0, row_start, rows, column_start, columns};
}

TEST(MlpSteps, ResidentEnd) {
  BlockedGemmPlan plan;
  // A plan with no blocks at all is refused rather than yielding an end address.
  auto empty = resident_end(plan, 4);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "invalid graph: empty GEMM plan in MLP");
  plan.left = {block(0, 0, 0xA0000, 0, 12)};
  plan.right = {block(1, 0, 0xA0C00, 0, 64)};
  plan.output = {block(2, 1, 0xA0000, 0, 12)};
  // The end is the highest end over all blocks. Left ends at 0xA0000 + 12 × 64 × 4 = 0xA0C00,
  // right at 0xA0C00 + 64 × 64 × 4 = 0xA4C00, and output at 0xA0C00.
  EXPECT_EQ(resident_end(plan, 4), 0xA4C00u);
  // Narrow weights are still sized with the element size.
  EXPECT_EQ(resident_end(plan, 2), 0xA0C00u + 64 * 64 * 2);
  // The end overflows through the address sum, or already through the block's size (2^32 bytes here).
  for (const BlockPlacement& past_the_top : {block(3, 1, 0xFFFFF000, 0, 16), block(3, 1, 0xA0000, 0, 32768, 0, 32768)}) {
    // Each overflow case is added to a copy, so the valid plan above stays unchanged.
    BlockedGemmPlan overflowing = plan;
    overflowing.output.push_back(past_the_top);
    const auto overflow = resident_end(overflowing, 4);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error().to_string(), "SRAM allocation failed: MLP resident range overflow");
  }
}

TEST(MlpSteps, RemapAndMaximumTensor) {
  // One 24 × 64 by 64 × 64 GEMM on two tiles: a single block per matrix, planned in one wave.
  auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 24,
                                                  .inner_dimension = 64,
                                                  .columns = 64,
                                                  .block_dimension = 64,
                                                  .inner_block_dimension = 64,
                                                  .row_block_dimension = 24,
                                                  .tile_count = 2,
                                                  .data_base = 0xA0000,
                                                  .data_limit = 0xE8000,
                                                  .data_type = GemmDataType::f32()});
  ASSERT_TRUE(plan.has_value());
  // L 1, R 1, O 1: the single evacuation piece is tensor 5.
  EXPECT_EQ(maximum_tensor(*plan), 5u);
  // Every tensor reference is shifted by the same offset: placements, command outputs and inputs,
  // and transfers.
  remap_tensors(*plan, 100);
  EXPECT_EQ(maximum_tensor(*plan), 105u);
  EXPECT_EQ(plan->left[0].tensor.value, 100u);
  EXPECT_EQ(plan->right[0].tensor.value, 101u);
  EXPECT_EQ(plan->output[0].tensor.value, 102u);
  // Phase 1's GEMM command wrote accumulator 3, now 103, from left 100 and right 101.
  const auto& gemm = plan->schedule.phases[1].as_compute()->commands[0];
  EXPECT_EQ(gemm.output.value, 103u);
  EXPECT_EQ(gemm.inputs, (std::vector<TensorId>{TensorId{100}, TensorId{101}}));
  // Phase 2's evacuation transfer carries piece 5, now 105.
  EXPECT_EQ(plan->schedule.phases[2].as_exchange()->transfers[0].tensor.value, 105u);
  // A plan with no tensors reports 0 as its maximum.
  EXPECT_EQ(maximum_tensor(BlockedGemmPlan{}), 0u);
}

TEST(MlpSteps, DeferRefusesWhatIsNotASingleWaveGemm) {
  // The same single-wave GEMM as above; its four phases end with evacuation and copy.
  auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 24,
                                                  .inner_dimension = 64,
                                                  .columns = 64,
                                                  .block_dimension = 64,
                                                  .inner_block_dimension = 64,
                                                  .row_block_dimension = 24,
                                                  .tile_count = 2,
                                                  .data_base = 0xA0000,
                                                  .data_limit = 0xE8000,
                                                  .data_type = GemmDataType::f32()});
  ASSERT_TRUE(plan.has_value());
  // Shared error for schedules whose shape doesn't show the accumulator phase where it is
  // expected.
  const char* const unidentified = "invalid graph: MLP could not identify the final GEMM accumulator phase";
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas capture nothing.
    void (*edit)(BlockedGemmPlan&);
    const char* display;
  };
  const std::vector<Case> cases = {
      {"too few phases", [](BlockedGemmPlan& p) { p.schedule.phases.resize(2); },
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      {"third phase from the end is an exchange",
       [](BlockedGemmPlan& p) { p.schedule.phases.insert(p.schedule.phases.end() - 2, Phase::exchange({})); },
       unidentified},
      {"command count differs", [](BlockedGemmPlan& p) { p.schedule.phases[1].as_compute()->commands.clear(); },
       unidentified},
      {"accumulator without a home",
       [](BlockedGemmPlan& p) {
         // Tensor 3 is the accumulator; removing its allocations leaves it without a home.
         std::erase_if(p.schedule.allocations, [](const Allocation& a) { return a.tensor.value == 3; });
       },
       "invalid graph: MLP accumulator has no home allocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // defer_single_wave_output edits its plan in place, so each refusal works on a copy.
    BlockedGemmPlan copy = *plan;
    c.edit(copy);
    const auto result = defer_single_wave_output(copy);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.display);
  }
  // Deferred: the accumulator stands in for the output block; evacuation, copy and output homes go.
  const auto forwarded = defer_single_wave_output(*plan);
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error();
  // The returned block is the accumulator (tensor 3) on tile 0 at 0x80000, with the output block's
  // 24 rows and 64 columns.
  EXPECT_EQ(*forwarded, (std::vector<BlockPlacement>{BlockPlacement{TensorId{3}, 0, 0x80000, 0, 0, 0, 24, 0, 64}}));
  // Evacuation and copy are cut, leaving the exchange and GEMM phases.
  EXPECT_EQ(plan->schedule.phases.size(), 2u);
  // No allocation may start in a removed phase, and output tensor 2's home allocations are gone.
  for (const Allocation& a : plan->schedule.allocations) {
    EXPECT_LT(a.live_from, 2u);
    EXPECT_NE(a.tensor.value, 2u);
  }
  // plan->output itself keeps its one entry; only the returned vector stands in for it.
  EXPECT_EQ(plan->output.size(), 1u);
}

TEST(MlpSteps, TransitionRefusals) {
  struct Case {
    const char* name;
    std::vector<BlockPlacement> source, destination;
    const char* display;
  };
  // Each pair of source and destination blocks breaks one rule the transition checks.
  const std::vector<Case> cases = {
      {"counts differ", {block(0, 0, 0x80000, 0, 12)}, {}, "invalid graph: MLP activation block counts differ between layers"},
      {"rows differ", {block(0, 0, 0x80000, 0, 12)}, {block(5, 0, 0xA0000, 0, 13)},
       "invalid graph: MLP activation block layouts differ between layers"},
      {"columns differ", {block(0, 0, 0x80000, 0, 12, 0)}, {block(5, 0, 0xA0000, 0, 12, 64)},
       "invalid graph: MLP activation block layouts differ between layers"},
      {"two moved blocks on one tile",
       {block(0, 1, 0x80000, 0, 12), block(1, 2, 0x80000, 12, 12)},
       {block(5, 3, 0xA0000, 0, 12), block(6, 3, 0xA0C00, 12, 12)},
       "invalid graph: MLP transition assigns multiple blocks to one destination tile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Phase> phases;
    std::vector<Allocation> allocations;
    // Called with empty phases and allocations, layer 0 and FP32 elements.
    const auto result =
        append_activation_transition(phases, allocations, c.source, c.destination, 0, GemmDataType::f32());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.display);
  }
}

TEST(MlpSteps, TransitionStagesOnlyMovedBlocks) {
  // Three phases already exist, so the transition is appended as phases 3 and 4.
  std::vector<Phase> phases(3, Phase::exchange({}));
  std::vector<Allocation> allocations;
  // Block 0 stays on tile 1; block 1 moves from tile 1 to tile 2. Block rows differ but are not compared.
  const std::vector<BlockPlacement> source = {block(10, 1, 0x80000, 0, 13), block(11, 1, 0xA1000, 13, 12)};
  std::vector<BlockPlacement> destination = {block(20, 1, 0xA0000, 0, 13), block(21, 2, 0xA0000, 13, 12)};
  destination[1].block_row = 9;
  // Layer number 4 and FP16 elements, so moved blocks are sized with 2-byte elements.
  ASSERT_TRUE(append_activation_transition(phases, allocations, source, destination, 4, GemmDataType::f16()));
  ASSERT_EQ(phases.size(), 5u);
  // Only block 1 changes tile; its 12 × 64 × 2 = 1536 bytes go from tile 1 to tile 2.
  EXPECT_EQ(phases[3].as_exchange()->transfers, (std::vector<Transfer>{{1, 2, TensorId{11}, 12 * 64 * 2}}));
  // Only the moved block gets staging: on destination tile 2 at 0x50000, live from the exchange
  // (3) to the GeLU (4).
  EXPECT_EQ(allocations, (std::vector<Allocation>{{TensorId{11}, 2, 0x50000, 12 * 64 * 2, 3, 4,
                                                   AllocationKind::exchange_staging(3)}}));
  const auto& gelu = *phases[4].as_compute();
  // The GeLU's op ID is its phase index.
  EXPECT_EQ(gelu.op.value, 4u);
  ASSERT_EQ(gelu.commands.size(), 2u);
  EXPECT_EQ(gelu.commands[0].tile, 1);
  // Block 0 did not move, so its GeLU reads source tensor 10 in place as both inputs.
  EXPECT_EQ(gelu.commands[0].inputs, (std::vector<TensorId>{TensorId{10}, TensorId{10}}));
  EXPECT_EQ(gelu.commands[0].arguments, (std::vector<uint32_t>{13, 2, 1}));
  // FP16 data selects an FP16 GeLU kernel, and the layer number goes into the specialization key.
  EXPECT_EQ(gelu.commands[1].specialization, (SpecializationKey{"gelu_f16_c16_to_a16", {12, 64}, 6, "layer-4", 8}));
  EXPECT_EQ(gelu.commands[1].metadata.get("label"), "MLP layer 4 GeLU");
}

TEST(MlpSteps, AppendScheduleShiftsPhaseNumbers) {
  // Ten existing phases and one existing allocation, so every appended phase number shifts by 10.
  std::vector<Phase> phases(10, Phase::exchange({}));
  std::vector<Allocation> allocations(1);
  Schedule layer;
  layer.phases = {Phase::exchange({}), Phase::compute(OpId{1}, {})};
  layer.allocations = {
      home({.tensor = 1, .address = 0xA0000}),                         // resident
      home({.tensor = 2, .address = 0x80000, .live_until = 5}),        // first-wave accumulator
      staging({.tensor = 3, .address = 0x50000, .live_until = 1}, 0),  // first exchange staging
      staging({.tensor = 4, .address = 0x50000, .live_from = 2, .live_until = 3}, 2),
  };
  layer.peak_sram[0] = 1;
  // The layer's allocations are appended after the existing one, so its four land at indices 1..4.
  ASSERT_TRUE(append_schedule(phases, allocations, std::move(layer)));
  ASSERT_EQ(phases.size(), 12u);
  // The compute phase's op ID 1 becomes 11, its new phase index.
  EXPECT_EQ(phases[11].as_compute()->op.value, 11u);
  ASSERT_EQ(allocations.size(), 5u);
  // A home allocation that was live forever keeps 0..live_forever.
  EXPECT_EQ((std::pair{allocations[1].live_from, allocations[1].live_until}), (std::pair{uint64_t{0}, live_forever}));
  // Zero starts stay zero while ends shift: 0..5 becomes 0..15.
  EXPECT_EQ((std::pair{allocations[2].live_from, allocations[2].live_until}), (std::pair{uint64_t{0}, uint64_t{15}}));
  // Staging phase 0 becomes 10 and the end 1 becomes 11, while the zero start stays; 64 is the
  // helper's default size.
  EXPECT_EQ(allocations[3], (Allocation{TensorId{3}, 0, 0x50000, 64, 0, 11, AllocationKind::exchange_staging(10)}));
  // A non-zero start shifts too: 2..3 becomes 12..13, staging phase 2 becomes 12.
  EXPECT_EQ(allocations[4], (Allocation{TensorId{4}, 0, 0x50000, 64, 12, 13, AllocationKind::exchange_staging(12)}));
}

TEST(MlpSteps, AppendScheduleRefusesPhaseOverflow) {
  struct Case {
    const char* name;
    Schedule schedule;
    const char* display;
  };
  // Each value below must be shifted by the two existing phases; live_forever − 1 cannot be
  // shifted that far without reaching or passing live_forever.
  const uint64_t top = live_forever - 1;
  // Each schedule holds exactly one value that overflows when shifted.
  const std::vector<Case> cases = {
      {"live_from", Schedule{{}, {}, {home({.tensor = 1, .size = 4, .live_from = top})}, 1, {}},
       "invalid graph: MLP allocation phase overflow"},
      {"live_until", Schedule{{}, {}, {home({.tensor = 1, .size = 4, .live_until = top})}, 1, {}},
       "invalid graph: MLP allocation phase overflow"},
      {"staging phase", Schedule{{}, {}, {staging({.tensor = 1, .size = 4, .live_until = 1}, live_forever)}, 1, {}},
       "invalid graph: MLP staging phase overflow"},
      {"operation", Schedule{{}, {Phase::compute(OpId{live_forever}, {})}, {}, 1, {}},
       "invalid graph: MLP operation ID overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two existing phases give an offset of 2 for every case.
    std::vector<Phase> phases(2, Phase::exchange({}));
    std::vector<Allocation> allocations;
    const auto result = append_schedule(phases, allocations, c.schedule);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.display);
  }
}

TEST(MlpSteps, AnnotateLayerMarksCommandsOnly) {
  Schedule schedule;
  // One exchange and one compute phase whose two commands have labelled and unlabelled metadata.
  schedule.phases = {Phase::exchange({Transfer{0, 1, TensorId{1}, 4}}),
                     Phase::compute(OpId{1}, {KernelCommand{0, TensorId{2}, {}, {}, {}, {{"label", "GEMM"}, {"layer", "9"}}},
                                              KernelCommand{1, TensorId{3}, {}, {}, {}, {{"wave", "0"}}}})};
  const Schedule before = schedule;
  annotate_layer(schedule, 2);
  // Exchange phases and their transfers are left exactly as they were.
  EXPECT_EQ(schedule.phases[0], before.phases[0]);
  const auto& commands = schedule.phases[1].as_compute()->commands;
  // The label gains the layer prefix, and an existing layer entry of 9 is overwritten with 2.
  EXPECT_EQ(commands[0].metadata, (CommandMetadata{{"label", "MLP layer 2: GEMM"}, {"layer", "2"}}));
  // A command without a label gets only the layer; no label is added.
  EXPECT_EQ(commands[1].metadata, (CommandMetadata{{"layer", "2"}, {"wave", "0"}}));
}

}  // namespace
}  // namespace ipu_compiler
