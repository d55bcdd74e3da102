// Profiled packaging: the graph is packaged as by the pipeline, but every tile gets a buffer of cycle
// stamps, its control program samples the cycle counter into it, and the host call brings all
// buffers back through one more host output, "runtime-profile".

#include "lib/profiling/profiled_packaging.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/packaging.hpp"
#include "lib/host_layout/host_layout.hpp"
#include "lib/packaging/addresses.hpp"
#include "lib/profiling/profile_steps.hpp"

namespace ipu_runtime {

namespace {

using ipu_compiler::Allocation;
using ipu_compiler::LoweredTileProgram;
using ipu_package::ProfileStep;

constexpr const char* profile_binding_name = "runtime-profile";
// Samples stay clear of the low runtime data, plans and code that packaging places from 0x58000 up.
constexpr uint32_t sample_floor = 0x60000;
constexpr uint32_t tile_memory_end = 0xE8000;
constexpr uint32_t saturated = std::numeric_limits<uint32_t>::max();

Error exhausted(uint16_t tile) {
  return Error::message("profile samples exhaust SRAM on tile " + std::to_string(tile));
}

// The whole program as one step, measured by the pair of stamps at program start and end.
ProfileStep graph_step() {
  ProfileStep step;
  step.operation = "graph";
  step.kind = ipu_package::ProfileStepKind::Compute;
  return step;
}

std::size_t set_flags(const std::vector<ProfileBoundary>& boundaries) {
  std::size_t count = 0;
  for (const ProfileBoundary& boundary : boundaries) count += std::size_t{boundary.after_sync} + boundary.after_step;
  return count;
}

// A slice on a tile the device lacks would otherwise surface only in package validation, without its
// tile, or be taken for the completion tile; it is refused here, naming the binding and the tile.
Result<void> refuse_slices_off_the_topology(const ExecutableGraph& graph, const ipu_exchange::Topology& topology) {
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs})
    for (const ipu_package::Binding& binding : *bindings)
      for (const ipu_package::RegionSlice& slice : binding.slices)
        if (slice.tile >= topology.tile_count())
          return fail(fmt::format("binding {} has a slice on physical tile {} outside the topology", binding.name,
                                  slice.tile));
  return {};
}

}  // namespace

Result<ProfiledGraph> profile_graph(const ExecutableGraph& graph, std::span<const LoweredTileProgram> programs,
                                    ProfileGranularity granularity) {
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  IPU_TRY(refuse_slices_off_the_topology(graph, topology));
  const bool whole_program = granularity == ProfileGranularity::Graph;

  // The host transfer layout lays host outputs back to back, and the profile binding goes last.
  uint64_t output_offset = 0;
  for (const ipu_package::Binding& binding : graph.host_outputs) {
    const uint64_t size = IPU_TRY(binding_size(binding));
    output_offset = IPU_TRY_MAP(ipu_common::checked_add(output_offset, size, "profile output offset overflow"),
                                Error::message);
  }

  ProfiledGraph profiled{graph, {}, {}};
  std::vector<Allocation>& allocations = profiled.graph.schedule.allocations;

  // Profile tensors are numbered above every tensor of the schedule, one per logical tile; the ends of
  // each tile's tensors are gathered in one pass.
  uint64_t largest_tensor = 0;
  std::vector<uint32_t> tensor_end(std::size_t{std::numeric_limits<uint16_t>::max()} + 1, 0);
  for (const Allocation& allocation : graph.schedule.allocations) {
    largest_tensor = std::max(largest_tensor, allocation.tensor.value);
    const uint64_t end = std::min<uint64_t>(uint64_t{allocation.address} + allocation.size, saturated);
    tensor_end[allocation.tile] = std::max(tensor_end[allocation.tile], static_cast<uint32_t>(end));
  }
  const auto tensor_base = ipu_common::add(largest_tensor, uint64_t{1});
  if (!tensor_base) return fail("profile tensor id overflow");

  // Graph granularity builds no steps from the schedule, so it needs no index of it.
  std::optional<ProfileScheduleIndex> index;
  if (!whole_program) index.emplace(graph.schedule);
  std::vector<ipu_package::RegionSlice> slices;
  slices.reserve(programs.size());
  profiled.code.reserve(programs.size());
  profiled.layout.tiles.reserve(programs.size());
  allocations.reserve(allocations.size() + programs.size());
  uint64_t file_offset = 0;
  for (const LoweredTileProgram& program : programs) {
    const uint16_t tile = program.tile;
    std::vector<ProfileStep> steps;
    std::vector<ProfileBoundary> boundaries;
    if (whole_program) {
      steps.push_back(graph_step());
      boundaries.resize(program.steps.size());
    } else {
      std::tie(steps, boundaries) = profile_steps(*index, program, granularity);
    }

    // Phase and Step: n + 1 boundary stamps. Graph: one start/end pair.
    const uint64_t count = whole_program ? 1
                                         : IPU_TRY_MAP(ipu_common::checked_add(uint64_t{steps.size()}, uint64_t{1},
                                                                               "profile sample count overflow"),
                                                       Error::message);
    const uint64_t width = whole_program ? 8 : 4;
    const uint64_t bytes =
        IPU_TRY_MAP(ipu_common::checked_mul(count, width, "profile size overflow"), Error::message);
    const uint32_t size = IPU_TRY(narrow<uint32_t>(bytes));
    if (size == 0) return fail("profile contains no sample storage");

    const uint32_t address = IPU_TRY_MAP(align_up(std::max(tensor_end[tile], sample_floor), 8, ""),
                                         [tile](const Error&) { return exhausted(tile); });
    if (uint64_t{address} + size > tile_memory_end) return std::unexpected(exhausted(tile));
    const uint16_t physical = IPU_TRY(topology.physical(tile));

    // The buffer is a tensor of the tile for every later placement and overlap check.
    const auto tensor = ipu_common::add(*tensor_base, uint64_t{tile});
    if (!tensor) return fail("profile tensor id overflow");
    Allocation buffer;
    buffer.kind = ipu_compiler::AllocationKind::home();
    buffer.tensor = ipu_compiler::TensorId{*tensor};
    buffer.tile = tile;
    buffer.address = address;
    buffer.size = size;
    buffer.live_from = 0;
    buffer.live_until = std::numeric_limits<uint64_t>::max();
    allocations.push_back(buffer);

    // Sample k + 1 closes step k: anything else would pair stamps with the wrong steps.
    if (!whole_program && set_flags(boundaries) != steps.size()) {
      std::fprintf(stderr, "internal error: tile %u has %zu profile steps but %zu sampling points\n", unsigned{tile},
                   steps.size(), set_flags(boundaries));
      std::abort();
    }

    ProfileCode code;
    code.initial = address;
    code.after_sync.reserve(boundaries.size());
    code.after_step.reserve(boundaries.size());
    for (const ProfileBoundary& boundary : boundaries) {
      code.after_sync.push_back(boundary.after_sync);
      code.after_step.push_back(boundary.after_step);
    }
    if (whole_program) code.aggregate_end = address + 4;
    profiled.code.push_back(std::move(code));

    slices.push_back(ipu_package::RegionSlice{physical, address, file_offset, size});
    profiled.layout.tiles.push_back(ProfileTileLayout{physical, IPU_TRY(narrow<std::size_t>(file_offset)),
                                                      std::move(steps), !whole_program});
    file_offset =
        IPU_TRY_MAP(ipu_common::checked_add(file_offset, uint64_t{size}, "profile size overflow"), Error::message);
  }

  const uint32_t words = IPU_TRY(narrow<uint32_t>(file_offset / 4));
  profiled.graph.host_outputs.push_back(ipu_package::Binding{profile_binding_name, "u32", {words}, std::move(slices)});
  profiled.layout.output_offset = IPU_TRY(narrow<std::size_t>(output_offset));
  return profiled;
}

Result<std::pair<ipu_package::Application, ProfileLayout>> package_graph_with_profile(
    const ExecutableGraph& graph, std::span<const std::vector<uint8_t>> objects, ProfileGranularity granularity) {
  const std::vector<LoweredTileProgram> programs =
      IPU_TRY(graph.schedule.lower_tile_programs(ipu_exchange::Topology::c600()));
  ProfiledGraph profiled = IPU_TRY(profile_graph(graph, programs, granularity));
  ipu_package::Application application = IPU_TRY(package_graph_impl(
      profiled.graph, objects, profiled.code, std::span<const LoweredTileProgram>(programs), {}));
  return std::pair{std::move(application), std::move(profiled.layout)};
}

Result<std::pair<ipu_package::Application, ProfileLayout>> package_graph_profiled_with(
    const ExecutableGraph& graph, std::span<const std::vector<uint8_t>> objects, ProfileGranularity granularity) {
  return package_graph_with_profile(graph, objects, granularity);
}

}  // namespace ipu_runtime
