#pragma once
// Blocked MLP planning: one blocked GEMM per layer, joined into a single schedule in which a GeLU
// kernel moves each layer's output blocks into the next layer's input blocks.

#include <cstdint>
#include <expected>

#include <ipu_common/expected.hpp>
#include <span>
#include <vector>

#include <ipu_compiler/error.hpp>
#include <ipu_compiler/gemm.hpp>
#include <ipu_compiler/schedule.hpp>

namespace ipu_compiler {

struct BlockedMlpConfig {
  uint16_t batch = 0;
  uint16_t width = 0;
  uint16_t layers = 0;
  uint16_t block_dimension = 0;
  uint16_t inner_block_dimension = 0;
  uint16_t row_block_dimension = 0;
  uint16_t tile_count = 0;
  uint32_t data_base = 0;
  uint32_t data_limit = 0;
  GemmDataType data_type = GemmDataType::f32();
};

struct BlockedMlpPlan {
  Schedule schedule;
  std::vector<BlockPlacement> input;                 // the first layer's left blocks
  std::vector<std::vector<BlockPlacement>> weights;  // each layer's right blocks, in layer order
  std::vector<BlockPlacement> output;                // the final output blocks
};

ipu_common::Result<BlockedMlpPlan, CompileError> plan_blocked_mlp(BlockedMlpConfig config);

// The steps of plan_blocked_mlp.

// End of the highest resident block of a GEMM plan, sizing every block with `element_bytes`.
ipu_common::Result<uint32_t, CompileError> resident_end(const BlockedGemmPlan& plan, uint32_t element_bytes);
// Adds `base` to every tensor number of the plan: placements, allocations, transfers, commands.
void remap_tensors(BlockedGemmPlan& plan, uint64_t base);
// Largest tensor number among the plan's allocations; 0 without allocations.
uint64_t maximum_tensor(const BlockedGemmPlan& plan);
// Marks every command with metadata "layer" and prefixes its label with the layer.
void annotate_layer(Schedule& schedule, uint16_t layer);
// Drops a single-wave plan's evacuation and copy phases with their allocations and the output homes;
// returns the accumulators in place of the output blocks.
ipu_common::Result<std::vector<BlockPlacement>, CompileError> defer_single_wave_output(BlockedGemmPlan& plan);
// Appends an exchange phase and a GeLU compute phase that move `source` blocks into `destination`
// blocks, with the staging allocations of the moved blocks.
ipu_common::Result<void, CompileError> append_activation_transition(std::vector<Phase>& phases,
                                                               std::vector<Allocation>& allocations,
                                                               std::span<const BlockPlacement> source,
                                                               std::span<const BlockPlacement> destination,
                                                               uint16_t layer, GemmDataType data_type);
// Moves a schedule's phases and allocations behind the assembled ones, shifting its phase numbers.
ipu_common::Result<void, CompileError> append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                                  Schedule schedule);

}  // namespace ipu_compiler
