#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ipu_common/expected.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/profiling.hpp"
#include "lib/profiling/phase_tile_index.hpp"

namespace ipu_runtime {

using ipu_compiler::Allocation;
using ipu_compiler::KernelCommand;
using ipu_compiler::Phase;
using ipu_compiler::Schedule;
using ipu_package::MemoryProfile;
using ipu_package::MemoryRegion;
using ipu_package::TileMemory;

namespace {

constexpr uint32_t memory_base = 0x4C000;
constexpr uint32_t memory_size = 0x9C000;
constexpr uint32_t saturated = std::numeric_limits<uint32_t>::max();

uint32_t saturating_end(uint32_t start, uint64_t size) {
  const uint64_t end = uint64_t{start} + std::min<uint64_t>(size, saturated);
  return static_cast<uint32_t>(std::min<uint64_t>(end, saturated));
}

// The binding slices on one physical tile, sorted by (start, end), with the running maximum of the
// ends in that order: walking back from the last slice that starts below an allocation's end can
// stop as soon as no earlier slice reaches the allocation.
struct TileIntervals {
  struct Interval {
    uint32_t start = 0;
    uint32_t end = 0;
    const std::string* name = nullptr;
  };
  std::vector<Interval> intervals;
  std::vector<uint32_t> max_end;

  void finish() {
    std::stable_sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    max_end.reserve(intervals.size());
    uint32_t running = 0;
    for (const Interval& interval : intervals) max_end.push_back(running = std::max(running, interval.end));
  }

  // Names of the bindings whose slices overlap [address, end), without repeats, in byte order.
  std::vector<const std::string*> overlapping(uint32_t address, uint32_t end) const {
    std::vector<const std::string*> names;
    const auto first_after = std::partition_point(intervals.begin(), intervals.end(),
                                                  [end](const Interval& interval) { return interval.start < end; });
    for (auto k = static_cast<std::size_t>(first_after - intervals.begin()); k > 0; --k) {
      if (address >= max_end[k - 1]) break;
      const Interval& interval = intervals[k - 1];
      if (address < interval.end &&
          std::none_of(names.begin(), names.end(), [&](const std::string* name) { return *name == *interval.name; }))
        names.push_back(interval.name);
    }
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    return names;
  }
};

// The first command (compute phases in order, commands in order) that writes each (tile, tensor).
class CommandOutputs {
 public:
  explicit CommandOutputs(const Schedule& schedule) {
    for (const Phase& phase : schedule.phases)
      if (const auto* compute = phase.as_compute())
        for (const KernelCommand& command : compute->commands)
          entries_.push_back({command.output.value, command.tile, &command});
    // Stable, so the first command of a pair stays first.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.key() < b.key(); });
  }

  const KernelCommand* find(uint16_t tile, uint64_t tensor) const {
    const Entry probe{tensor, tile, nullptr};
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), probe,
                                     [](const Entry& a, const Entry& b) { return a.key() < b.key(); });
    return it != entries_.end() && it->key() == probe.key() ? it->command : nullptr;
  }

 private:
  struct Entry {
    uint64_t tensor;
    uint16_t tile;
    const KernelCommand* command;
    std::pair<uint64_t, uint16_t> key() const { return {tensor, tile}; }
  };
  std::vector<Entry> entries_;
};

std::string command_label(const KernelCommand& command) {
  if (auto label = command.metadata.get("label")) return std::string(*label);
  return command.specialization.operation;
}

// Name of what a kernel command writes.
std::string allocation_command_name(const KernelCommand& command) {
  const auto row = command.metadata.get("output_block_row");
  const auto column = command.metadata.get("output_block_column");
  if (command.specialization.operation.starts_with("gemm_") && row && column)
    return fmt::format("GEMM accumulator block ({}, {})", *row, *column);
  return "output of " + command_label(command);
}

// Name of one allocation: the bindings over it, else what writes it, else what reads it next, else
// its tensor and kind.
std::string allocation_profile_name(const Schedule& schedule, const Allocation& allocation,
                                    const std::vector<const std::string*>& binding_names, const CommandOutputs& outputs,
                                    const profiling::PhaseTileIndex& commands) {
  if (!binding_names.empty()) {
    std::string joined;
    for (const std::string* name : binding_names) {
      if (!joined.empty()) joined += ", ";
      joined += *name;
    }
    return joined;
  }
  if (const KernelCommand* writer = outputs.find(allocation.tile, allocation.tensor.value))
    return allocation_command_name(*writer);
  if (const auto* staging = allocation.kind.as_exchange_staging()) {
    const uint64_t p = staging->phase;
    if (p < schedule.phases.size() && p + 1 < schedule.phases.size()) {
      if (const Phase::Compute* next = schedule.phases[p + 1].as_compute()) {
        for (uint32_t position : commands.find(p + 1, allocation.tile)) {
          const KernelCommand& reader = next->commands[position];
          if (std::find(reader.inputs.begin(), reader.inputs.end(), allocation.tensor) != reader.inputs.end())
            return "input to " + command_label(reader);
        }
      }
    }
    return fmt::format("tensor {} staging for phase {}", allocation.tensor.value, p);
  }
  return fmt::format("tensor {} home", allocation.tensor.value);
}

}  // namespace

Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
  const Schedule& schedule = graph.schedule;
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();

  // Slices by physical tile. A slice on a tile the device does not have would otherwise be lost from
  // every region's name (or index past the lists), so it is refused, naming the binding and the tile.
  std::vector<TileIntervals> by_physical(topology.tile_count());
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs})
    for (const ipu_package::Binding& binding : *bindings)
      for (const ipu_package::RegionSlice& slice : binding.slices) {
        if (slice.tile >= by_physical.size())
          return fail(
              fmt::format("binding {} has a slice on physical tile {} outside the topology", binding.name, slice.tile));
        by_physical[slice.tile].intervals.push_back(
            {slice.tile_address, saturating_end(slice.tile_address, slice.size), &binding.name});
      }
  for (TileIntervals& tile : by_physical) tile.finish();

  const CommandOutputs outputs(schedule);
  const profiling::PhaseTileIndex commands = profiling::PhaseTileIndex::commands(schedule);

  // Allocation positions grouped by logical tile, in allocation order.
  std::vector<std::size_t> tile_starts(std::size_t{schedule.tile_count} + 1, 0);
  for (const Allocation& allocation : schedule.allocations)
    if (allocation.tile < schedule.tile_count) ++tile_starts[allocation.tile + 1];
  for (std::size_t t = 0; t < schedule.tile_count; ++t) tile_starts[t + 1] += tile_starts[t];
  std::vector<std::size_t> by_tile(tile_starts.back());
  {
    std::vector<std::size_t> next(tile_starts.begin(), tile_starts.end() - 1);
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i)
      if (schedule.allocations[i].tile < schedule.tile_count) by_tile[next[schedule.allocations[i].tile]++] = i;
  }

  MemoryProfile profile{memory_base, memory_size, {}};
  profile.tiles.reserve(schedule.tile_count);
  for (uint32_t t = 0; t < schedule.tile_count; ++t) {
    const auto logical = static_cast<uint16_t>(t);
    const uint16_t physical = IPU_TRY(topology.physical(logical));
    TileMemory tile{logical, physical, {}};
    tile.regions.reserve(tile_starts[t + 1] - tile_starts[t]);
    for (std::size_t k = tile_starts[t]; k < tile_starts[t + 1]; ++k) {
      const Allocation& allocation = schedule.allocations[by_tile[k]];
      const auto names = physical < by_physical.size()
                             ? by_physical[physical].overlapping(allocation.address,
                                                                 saturating_end(allocation.address, allocation.size))
                             : std::vector<const std::string*>{};
      tile.regions.push_back(MemoryRegion{allocation.address, allocation.size,
                                          allocation.kind.is_home() ? "home" : "exchange_staging",
                                          allocation_profile_name(schedule, allocation, names, outputs, commands),
                                          allocation.tensor.value, allocation.live_from, allocation.live_until});
    }
    std::stable_sort(tile.regions.begin(), tile.regions.end(), [](const MemoryRegion& a, const MemoryRegion& b) {
      if (a.address != b.address) return a.address < b.address;
      if (a.live_from != b.live_from) return a.live_from < b.live_from;
      return a.live_until < b.live_until;
    });
    profile.tiles.push_back(std::move(tile));
  }
  return profile;
}

}  // namespace ipu_runtime
