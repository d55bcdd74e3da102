// Tile program lowering: one step list per tile, phase by phase. Exchange steps share their words (an
// epoch's rows move once into a shared block; idle tiles all point at one inactive row), and compute
// steps share one block per compute phase, whose lowered commands refer to the schedule's commands.

#include <ipu_compiler/lowering.hpp>

#include <algorithm>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include <ipu_common/expected.hpp>
#include <ipu_common/log.hpp>
#include <ipu_exchange/topology.hpp>

#include "lowering/internal.hpp"

namespace ipu_compiler {

bool operator==(const LoweredComputeCommand& a, const LoweredComputeCommand& b) {
  return a.op == b.op && a.phase == b.phase && a.output() == b.output() && a.inputs() == b.inputs() &&
         a.output_address == b.output_address && std::ranges::equal(a.input_addresses, b.input_addresses) &&
         a.arguments() == b.arguments() && a.specialization() == b.specialization() && a.metadata() == b.metadata();
}

bool operator==(const LoweredTileStep& a, const LoweredTileStep& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* x = a.as_exchange()) {
    const auto* y = b.as_exchange();
    return x->phase == y->phase && x->epoch == y->epoch &&
           (x->row == y->row || (x->row && y->row && *x->row == *y->row));
  }
  if (const auto* x = a.as_compute()) {
    const auto* y = b.as_compute();
    return x->command == y->command || (x->command && y->command && *x->command == *y->command);
  }
  const auto* x = a.as_idle_compute();
  const auto* y = b.as_idle_compute();
  return x->op == y->op && x->phase == y->phase;
}

namespace {

// The lowered commands of one compute phase and all their input addresses, in one allocation each.
struct LoweredComputeBlock {
  std::vector<LoweredComputeCommand> commands;
  std::vector<uint32_t> input_addresses;
};

// Lowers a compute phase's commands in command order; the first failure ends it.
ipu_common::Result<std::shared_ptr<const LoweredComputeBlock>, CompileError> lower_compute_phase(
    const Phase::Compute& compute, uint64_t phase_index, uint16_t tile_count, const AllocationIndex& index) {
  auto block = std::make_shared<LoweredComputeBlock>();
  std::size_t input_count = 0;
  for (const KernelCommand& command : compute.commands) input_count += command.inputs.size();
  // Reserved in full, so that the commands' views of their addresses stay valid.
  block->input_addresses.reserve(input_count);
  block->commands.reserve(compute.commands.size());
  for (const KernelCommand& command : compute.commands) {
    if (command.tile >= tile_count)
      return std::unexpected(CompileError::graph(
          fmt::format("compute command tile {} exceeds tile count {}", command.tile, tile_count)));
    const uint32_t output_address = IPU_TRY(index.home_address(command.output, command.tile));
    const std::size_t first = block->input_addresses.size();
    for (TensorId input : command.inputs)
      block->input_addresses.push_back(IPU_TRY(index.compute_input_address(input, command.tile, phase_index)));
    block->commands.push_back(LoweredComputeCommand{
        compute.op, phase_index, &command, output_address,
        std::span<const uint32_t>(block->input_addresses).subspan(first, command.inputs.size())});
  }
  return block;
}

// Steps each tile will receive: one per epoch, and per compute phase its commands or one idle step.
std::vector<std::size_t> step_counts(const Schedule& schedule,
                                     std::span<const lowering::LoweredExchangeRows> exchanges) {
  std::size_t shared = 0;
  for (const lowering::LoweredExchangeRows& exchange : exchanges) shared += exchange.phase.epochs.size();
  std::vector<std::size_t> counts(schedule.tile_count, shared);
  std::vector<uint64_t> last_phase(schedule.tile_count, UINT64_MAX);
  for (uint64_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = schedule.phases[p].as_compute();
    if (compute == nullptr) continue;
    for (std::size_t& count : counts) ++count;  // the idle step, or the first command's
    for (const KernelCommand& command : compute->commands) {
      if (command.tile >= schedule.tile_count) continue;  // refused by the lowering itself
      if (last_phase[command.tile] == p) ++counts[command.tile];
      last_phase[command.tile] = p;
    }
  }
  return counts;
}

}  // namespace

ipu_common::Result<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const ipu_exchange::Topology& topology) const& {
  const AllocationIndex index(allocations);
  // Only the tile rows are read from here on, so the groups are not kept.
  std::vector<lowering::LoweredExchangeRows> exchanges =
      IPU_TRY(lowering::lower_exchange_rows(*this, topology, index, /*keep_groups=*/false));

  std::vector<lowering::LoweredExchangeRows*> exchange_by_phase(phases.size(), nullptr);
  for (lowering::LoweredExchangeRows& exchange : exchanges)
    if (exchange.phase.phase < phases.size()) exchange_by_phase[exchange.phase.phase] = &exchange;

  const SharedRow inactive_row =
      std::make_shared<const std::vector<uint32_t>>(std::begin(inactive_row_words), std::end(inactive_row_words));

  std::vector<LoweredTileProgram> programs(tile_count);
  {
    const std::vector<std::size_t> counts = step_counts(*this, exchanges);
    for (uint16_t tile = 0; tile < tile_count; ++tile) {
      programs[tile].tile = tile;
      programs[tile].steps.reserve(counts[tile]);
    }
  }

  std::vector<bool> active(tile_count, false);
  for (uint64_t phase_index = 0; phase_index < phases.size(); ++phase_index) {
    if (phases[phase_index].is_exchange()) {
      lowering::LoweredExchangeRows* exchange = exchange_by_phase[phase_index];
      if (exchange == nullptr)
        return std::unexpected(CompileError::graph(fmt::format("missing lowered exchange phase {}", phase_index)));
      // A phase has no epoch or one, whose rows it holds.
      for (uint64_t e = 0; e < exchange->phase.epochs.size(); ++e) {
        // The epoch's rows move into one shared block that every row of the epoch points into, and the
        // ordered rows are walked alongside the tiles instead of looking each tile up.
        const auto rows = std::make_shared<const lowering::TileRows>(std::move(exchange->tile_rows));
        auto next = rows->begin();
        for (LoweredTileProgram& program : programs) {
          SharedRow row = inactive_row;
          if (next != rows->end() && next->first == program.tile) {
            row = SharedRow(rows, &next->second);
            ++next;
          }
          program.steps.push_back(LoweredTileStep{LoweredTileStep::Exchange{phase_index, e, std::move(row)}});
        }
      }
      continue;
    }

    const Phase::Compute& compute = *phases[phase_index].as_compute();
    const auto block = IPU_TRY(lower_compute_phase(compute, phase_index, tile_count, index));
    std::fill(active.begin(), active.end(), false);
    for (const LoweredComputeCommand& command : block->commands) {
      const uint16_t tile = command.command->tile;
      active[tile] = true;
      programs[tile].steps.push_back(
          LoweredTileStep{LoweredTileStep::Compute{std::shared_ptr<const LoweredComputeCommand>(block, &command)}});
    }
    for (LoweredTileProgram& program : programs)
      if (!active[program.tile])
        program.steps.push_back(LoweredTileStep{LoweredTileStep::IdleCompute{compute.op, phase_index}});
  }

  IPU_LOG(ipu_common::log::Level::Info, lowering::log_target, "lowered per-tile programs",
          ipu_common::log::field("tiles", programs.size()));
  return programs;
}

}  // namespace ipu_compiler
