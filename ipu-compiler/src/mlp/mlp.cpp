/*
 * Plans a multi-layer blocked MLP by planning one GEMM per layer and joining their schedules into
 * one. Each layer gets its own data region, which starts above the highest byte of the layer
 * before it on any tile. Each layer's tensor numbers are also shifted past those of the layer
 * before it. Between layers, each accumulator is left where the GEMM wrote it, and the layer's
 * last two phases are dropped. An exchange phase and an activation compute phase (labelled GeLU)
 * then carry the accumulators into the next layer's left blocks, and a last such transition writes
 * the final output blocks. append_schedule shifts phase numbers by the current phase count, so
 * transitions and layer schedules must be appended in the order they run.
 */
#include <ipu_compiler/mlp.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include <ipu_common/checked.hpp>
#include <ipu_common/expected.hpp>
#include <ipu_common/fatal.hpp>

#include "gemm_internal.hpp"

namespace ipu_compiler {

namespace {

// Both helpers return the error already wrapped, so a Result-returning function can return them
// directly.
std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}
std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

std::string decimal(uint64_t value) { return fmt::format_int(value).str(); }

// Overflow here is fatal rather than a CompileError, so remap_tensors has no failure path to
// report.
void remap(TensorId& tensor, uint64_t base) {
  const auto shifted = ipu_common::add(tensor.value, base);
  if (!shifted) {
    ipu_common::fatal("remap_tensors", "tensor number overflows 64 bits");
  }
  tensor.value = *shifted;
}

// Bytes of a block: rows x columns elements.
std::optional<uint32_t> block_bytes(const BlockPlacement& b, uint32_t element_bytes) {
  // Both products are checked, so any overflow past 32 bits yields nullopt instead of a wrapped
  // size.
  const auto elements = ipu_common::mul<uint32_t>(b.rows, b.columns);
  return elements ? ipu_common::mul(*elements, element_bytes) : std::nullopt;
}

// Adds base to a phase or operation number, and turns overflow into a graph error that carries the
// caller's message.
ipu_common::Result<uint64_t, CompileError> shift(uint64_t value, uint64_t base, const char* message) {
  if (auto r = ipu_common::add(value, base)) return *r;
  return graph_error(message);
}

}  // namespace

// Returns one past the highest byte that any of the plan's left, right or output blocks occupies,
// across all tiles; blocks ending at 0x400 and 0x1200 give 0x1200. An overflowing block is a
// memory error. A plan with no blocks at all is a graph error, since it has no end to report.
ipu_common::Result<uint32_t, CompileError> resident_end(const BlockedGemmPlan& plan, uint32_t element_bytes) {
  std::optional<uint32_t> end;
  for (const auto* list : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& b : *list) {
      // A hand-built placement can be larger than any planner block, so the size is checked too.
      const auto size = block_bytes(b, element_bytes);
      const auto block_end = size ? ipu_common::add(b.address, *size) : std::nullopt;
      if (!block_end) return memory_error("MLP resident range overflow");
      end = std::max(end.value_or(0), *block_end);
    }
  }
  if (!end) return graph_error("empty GEMM plan in MLP");
  return *end;
}

// Adds base to every tensor number the plan holds (placements, allocations, transfers, and command
// outputs and inputs), so that separately planned layers use disjoint numbers. All references move
// together, or a command would name another layer's allocation.
void remap_tensors(BlockedGemmPlan& plan, uint64_t base) {
  for (auto* list : {&plan.left, &plan.right, &plan.output})
    for (BlockPlacement& b : *list) remap(b.tensor, base);
  for (Allocation& a : plan.schedule.allocations) remap(a.tensor, base);
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = phase.as_exchange()) {
      for (Transfer& t : exchange->transfers) remap(t.tensor, base);
    } else {
      for (KernelCommand& c : phase.as_compute()->commands) {
        remap(c.output, base);
        for (TensorId& input : c.inputs) remap(input, base);
      }
    }
  }
}

// The highest tensor number among the allocations, or 0 when there are none; plan_blocked_mlp
// starts the next layer one above it.
uint64_t maximum_tensor(const BlockedGemmPlan& plan) {
  uint64_t maximum = 0;
  for (const Allocation& a : plan.schedule.allocations) maximum = std::max(maximum, a.tensor.value);
  return maximum;
}

// Tags each compute command with its layer and, when the command has a label, prefixes it: label
// "acc" on layer 2 becomes "MLP layer 2: acc". Both entries go through one set_all, so the
// metadata is rebuilt once.
void annotate_layer(Schedule& schedule, uint16_t layer) {
  const std::string layer_text = decimal(layer);
  for (Phase& phase : schedule.phases) {
    auto* compute = phase.as_compute();
    if (compute == nullptr) continue;
    for (KernelCommand& c : compute->commands) {
      if (const auto label = c.metadata.get("label")) {
        const std::string relabelled = fmt::format("MLP layer {}: {}", layer, *label);
        const CommandMetadata::Entry entries[] = {{"layer", layer_text}, {"label", relabelled}};
        c.metadata.set_all(entries);
      } else {
        c.metadata.set("layer", layer_text);
      }
    }
  }
}

// Makes a single-wave GEMM's result readable in place: each forwarded block is the accumulator
// tensor of the matching final GEMM command, on that command's tile, at its home address, with the
// output block's geometry. Requires at most one output block per tile, at least three phases with
// the GEMM third from last, and commands in plan.output order. The last two phases are dropped
// along with their allocations and all allocations of the output tensors.
ipu_common::Result<std::vector<BlockPlacement>, CompileError> defer_single_wave_output(BlockedGemmPlan& plan) {
  Schedule& schedule = plan.schedule;
  if (plan.output.size() > schedule.tile_count || schedule.phases.size() < 3)
    return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
  // With 7 phases, the GEMM is phase 4 and evacuation starts at 5, so the schedule is cut to 5
  // phases.
  const uint64_t evacuation_phase = schedule.phases.size() - 2;
  const auto* gemm = schedule.phases[schedule.phases.size() - 3].as_compute();
  if (gemm == nullptr || gemm->commands.size() != plan.output.size())
    return graph_error("MLP could not identify the final GEMM accumulator phase");

  // The first Home of each accumulator on its command's tile, found in one pass over the allocations.
  struct Key {
    uint64_t tensor;
    uint16_t tile;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    // Combines the tensor number and the tile into one hash; equal keys always hash equally, which
    // is all the map needs.
    std::size_t operator()(const Key& k) const noexcept { return std::hash<uint64_t>{}(k.tensor * 0x10001 ^ k.tile); }
  };
  std::unordered_map<Key, std::optional<uint32_t>, KeyHash> accumulator_address;
  accumulator_address.reserve(gemm->commands.size());
  // Every accumulator key is inserted first, so the single pass below only fills keys already
  // present.
  for (const KernelCommand& c : gemm->commands) accumulator_address.emplace(Key{c.output.value, c.tile}, std::nullopt);
  for (const Allocation& a : schedule.allocations) {
    if (!a.kind.is_home()) continue;
    const auto found = accumulator_address.find(Key{a.tensor.value, a.tile});
    // Only the first Home in list order is kept, which is the one AllocationIndex::home_address
    // would return for this pair.
    if (found != accumulator_address.end() && !found->second) found->second = a.address;
  }

  std::vector<BlockPlacement> forwarded;
  forwarded.reserve(plan.output.size());
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    const KernelCommand& c = gemm->commands[i];
    const BlockPlacement& b = plan.output[i];
    // at cannot throw here, since every command's key was inserted above.
    const auto& address = accumulator_address.at(Key{c.output.value, c.tile});
    if (!address) return graph_error("MLP accumulator has no home allocation");
    forwarded.push_back(
        BlockPlacement{c.output, c.tile, *address, b.block_row, b.block_column, b.row_start, b.rows, b.column_start,
                       b.columns});
  }

  std::unordered_set<uint64_t> discarded_outputs;
  discarded_outputs.reserve(plan.output.size());
  for (const BlockPlacement& b : plan.output) discarded_outputs.insert(b.tensor.value);
  // The output tensors are no longer written, so all their allocations go, as does anything that
  // first lives in the dropped phases.
  std::erase_if(schedule.allocations, [&](const Allocation& a) {
    return a.live_from >= evacuation_phase || discarded_outputs.contains(a.tensor.value);
  });
  schedule.phases.resize(evacuation_phase);
  return forwarded;
}

// Appends an exchange phase and a compute phase that apply the activation to each source block and
// write it into the destination block at the same position. Paired blocks must cover identical row
// and column ranges. A block already on its destination tile is read in place. Any other block is
// sent to that tile's staging address, live from the exchange phase through the compute phase,
// which is the window compute_input_address accepts. The compute phase's OpId equals its phase
// index.
ipu_common::Result<void, CompileError> append_activation_transition(std::vector<Phase>& phases,
                                                               std::vector<Allocation>& allocations,
                                                               std::span<const BlockPlacement> source,
                                                               std::span<const BlockPlacement> destination,
                                                               uint16_t layer, GemmDataType data_type) {
  if (source.size() != destination.size()) return graph_error("MLP activation block counts differ between layers");
  const uint64_t exchange_phase = phases.size();
  const uint64_t compute_phase = exchange_phase + 1;
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(source.size());
  std::unordered_set<uint16_t> occupied_destinations;
  const std::string layer_text = decimal(layer);
  const std::string label = fmt::format("MLP layer {} GeLU", layer);
  const std::string role = "layer-" + layer_text;
  // The F32 data type selects one kernel name, and every other data type selects the other.
  const char* const operation = data_type.kind() == GemmDataType::Kind::F32 ? "gelu_c16_to_a8" : "gelu_f16_c16_to_a16";

  for (std::size_t i = 0; i < source.size(); ++i) {
    const BlockPlacement& s = source[i];
    const BlockPlacement& d = destination[i];
    if (s.row_start != d.row_start || s.rows != d.rows || s.column_start != d.column_start || s.columns != d.columns)
      return graph_error("MLP activation block layouts differ between layers");
    // The source block's size was checked with its layer's resident range.
    const auto size = block_bytes(s, data_type.element_bytes());
    if (!size) return memory_error("MLP resident range overflow");
    const uint32_t bytes = *size;
    if (s.tile != d.tile) {
      // Every staging copy sits at the one exchange_staging_address, so a tile can receive only
      // one transferred block per transition; blocks read in place do not count.
      if (!occupied_destinations.insert(d.tile).second)
        return graph_error("MLP transition assigns multiple blocks to one destination tile");
      transfers.push_back(Transfer{s.tile, d.tile, s.tensor, bytes});
      allocations.push_back(Allocation{s.tensor, d.tile, exchange_staging_address, bytes, exchange_phase, compute_phase,
                                       AllocationKind::exchange_staging(exchange_phase)});
    }
    // The source tensor is given twice as input, and the arguments hold rows, rows / 6 and rows %
    // 6, so 32 rows give 32, 5 and 2. The metadata entries are listed in known-key order, so
    // CommandMetadata packs them without sorting.
    commands.push_back(KernelCommand{
        d.tile,
        d.tensor,
        {s.tensor, s.tensor},
        {s.rows, s.rows / 6u, s.rows % 6u},
        SpecializationKey{operation, {s.rows, s.columns}, 6, role, 8},
        CommandMetadata{{"columns", decimal(s.columns)},
                        {"label", label},
                        {"layer", layer_text},
                        {"output_block_column", decimal(s.block_column)},
                        {"output_block_row", decimal(s.block_row)},
                        {"rows", decimal(s.rows)}}});
  }
  // The exchange phase is appended even with no transfers, so the compute phase stays at
  // exchange_phase + 1, as the staging allocations assume.
  phases.push_back(Phase::exchange(std::move(transfers)));
  phases.push_back(Phase::compute(OpId{compute_phase}, std::move(commands)));
  return {};
}

// Shifts the schedule's phase numbers by the current phase count before appending it. With 10
// phases already present, an allocation live over phases 2 to 4 becomes 12 to 14, and compute op 3
// becomes 13. The schedule is taken by value and fully shifted before anything is inserted, so a
// failed shift leaves phases and allocations untouched.
ipu_common::Result<void, CompileError> append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                                  Schedule schedule) {
  const uint64_t phase_base = phases.size();
  for (Allocation& a : schedule.allocations) {
    // Data live from the start, and data live forever, keep those ends.
    if (a.live_from != 0) a.live_from = IPU_TRY(shift(a.live_from, phase_base, "MLP allocation phase overflow"));
    if (a.live_until != live_forever)
      a.live_until = IPU_TRY(shift(a.live_until, phase_base, "MLP allocation phase overflow"));
    if (auto* staging = a.kind.as_exchange_staging())
      staging->phase = IPU_TRY(shift(staging->phase, phase_base, "MLP staging phase overflow"));
  }
  for (Phase& phase : schedule.phases)
    if (auto* compute = phase.as_compute())
      compute->op.value = IPU_TRY(shift(compute->op.value, phase_base, "MLP operation ID overflow"));
  allocations.insert(allocations.end(), std::make_move_iterator(schedule.allocations.begin()),
                     std::make_move_iterator(schedule.allocations.end()));
  phases.insert(phases.end(), std::make_move_iterator(schedule.phases.begin()),
                std::make_move_iterator(schedule.phases.end()));
  return {};
}

// Plans every layer first, then places the final output, then assembles the schedule. The output's
// base address and per-tile limit check depend on the end of the last layer's data.
ipu_common::Result<BlockedMlpPlan, CompileError> plan_blocked_mlp(BlockedMlpConfig config) {
  if (config.layers == 0) return graph_error("blocked MLP requires at least one layer");
  const uint32_t element_bytes = config.data_type.element_bytes();
  uint32_t data_base = config.data_base;
  uint64_t tensor_base = 0;

  std::vector<BlockedGemmPlan> layer_plans;
  layer_plans.reserve(config.layers);
  for (uint16_t layer = 0; layer < config.layers; ++layer) {
    // Each command is marked with its layer when it is planned, as annotate_layer would mark it.
    BlockedGemmPlan plan =
        IPU_TRY(detail::plan_blocked_gemm(BlockedGemmConfig{.rows = config.batch,
                                                    .inner_dimension = config.width,
                                                    .columns = config.width,
                                                    .block_dimension = config.block_dimension,
                                                    .inner_block_dimension = config.inner_block_dimension,
                                                    .row_block_dimension = config.row_block_dimension,
                                                    .tile_count = config.tile_count,
                                                    .data_base = data_base,
                                                    .data_limit = config.data_limit,
                                                    .data_type = config.data_type},
                                          layer));
    const uint32_t end = IPU_TRY(resident_end(plan, element_bytes));
    // The next layer's data starts above this layer's highest block on any tile, on every tile.
    const auto padded = ipu_common::add(end, uint32_t{31});
    if (!padded) return memory_error("MLP data arena alignment overflow");
    // Rounds up to a multiple of 32: an end of 0x1234 becomes 0x1253, which masks down to 0x1240.
    data_base = *padded & ~uint32_t{31};
    // The shift comes before the next base is taken, so layer 0 keeps its numbers and, if its
    // allocations reach tensor 9, layer 1 starts at 10.
    remap_tensors(plan, tensor_base);
    const auto next_base = ipu_common::add(maximum_tensor(plan), uint64_t{1});
    if (!next_base) return graph_error("MLP tensor ID overflow");
    tensor_base = *next_base;
    layer_plans.push_back(std::move(plan));
  }

  // Final output blocks, packed per tile above every layer's data.
  const std::vector<BlockPlacement>& last_output = layer_plans.back().output;
  const uint64_t final_tensor_base = tensor_base;
  std::vector<uint32_t> final_cursors(config.tile_count, data_base);
  std::vector<BlockPlacement> output;
  output.reserve(last_output.size());
  // Final blocks are dealt round-robin over the tiles and packed upward on each tile: with 4
  // tiles, block 4 lands on tile 0 just after block 0's bytes. Each block takes a fresh tensor
  // number after every layer's numbers.
  for (std::size_t i = 0; i < last_output.size(); ++i) {
    const BlockPlacement& b = last_output[i];
    const uint64_t tile_number = i % config.tile_count;
    if (tile_number > 0xFFFF) return graph_error("MLP output tile overflow");
    const auto tile = static_cast<uint16_t>(tile_number);
    const uint32_t address = final_cursors[tile];
    const auto size = block_bytes(b, element_bytes);
    const auto next = size ? ipu_common::add(address, *size) : std::nullopt;
    if (!next) return memory_error("MLP output address overflow");
    final_cursors[tile] = *next;
    output.push_back(BlockPlacement{TensorId{final_tensor_base + i}, tile, address, b.block_row, b.block_column,
                                    b.row_start, b.rows, b.column_start, b.columns});
  }
  // The limit is checked once all blocks are placed; each cursor is the end of its tile's last
  // block.
  for (std::size_t tile = 0; tile < final_cursors.size(); ++tile) {
    if (final_cursors[tile] > config.data_limit)
      return memory_error(fmt::format("MLP resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                                      final_cursors[tile], config.data_limit));
  }

  BlockedMlpPlan result;
  result.input = layer_plans.front().left;
  result.weights.reserve(layer_plans.size());
  for (const BlockedGemmPlan& plan : layer_plans) result.weights.push_back(plan.right);
  result.output = std::move(output);

  // Assemble, moving each layer's schedule into one list of phases and allocations.
  std::size_t phase_total = 2;
  std::size_t allocation_total = 2 * result.output.size();
  for (const BlockedGemmPlan& plan : layer_plans) {
    phase_total += plan.schedule.phases.size() + 2;
    allocation_total += plan.schedule.allocations.size() + plan.left.size();
  }
  Schedule& schedule = result.schedule;
  schedule.tile_count = config.tile_count;
  auto& phases = schedule.phases;
  auto& allocations = schedule.allocations;
  phases.reserve(phase_total);
  allocations.reserve(allocation_total);
  std::optional<std::vector<BlockPlacement>> previous_output;
  for (uint16_t layer = 0; layer < config.layers; ++layer) {
    BlockedGemmPlan& plan = layer_plans[layer];
    std::optional<std::vector<BlockPlacement>> deferred_output;
    // Every layer but the last forwards its accumulators, which must happen before its schedule is
    // moved out below.
    if (layer + 1 < config.layers) deferred_output = IPU_TRY(defer_single_wave_output(plan));
    // The transition out of the previous layer runs before this layer's schedule and carries the
    // previous layer's index.
    if (previous_output)
      IPU_TRY(append_activation_transition(phases, allocations, *previous_output, plan.left,
                                           static_cast<uint16_t>(layer - 1), config.data_type));
    IPU_TRY(append_schedule(phases, allocations, std::move(plan.schedule)));
    previous_output = deferred_output ? std::move(*deferred_output) : std::move(plan.output);
  }
  // Before the last transition writes into them, the final output blocks get Home allocations that
  // are live for the whole program.
  for (const BlockPlacement& b : result.output) {
    // Each size was checked when the block was placed.
    const auto size = block_bytes(b, element_bytes);
    if (!size) return memory_error("MLP output address overflow");
    allocations.push_back(Allocation{b.tensor, b.tile, b.address, *size, 0, live_forever, AllocationKind::home()});
  }
  // previous_output now holds the last layer's own, undeferred output, so the last layer keeps its
  // final two phases before this transition.
  IPU_TRY(append_activation_transition(phases, allocations, *previous_output, result.output,
                                       static_cast<uint16_t>(config.layers - 1), config.data_type));
  return result;
}

}  // namespace ipu_compiler
