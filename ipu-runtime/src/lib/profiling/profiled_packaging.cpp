// Profiled packaging: the graph is packaged as by the pipeline, but every tile gets a buffer of cycle
// stamps, its control program samples the cycle counter into it, and the host call brings all
// buffers back through one more host output, "runtime-profile".

#include "lib/profiling/profiled_packaging.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_exchange/topology.hpp"
#include "lib/host_layout/host_plans.hpp"
#include "lib/packaging/pipeline.hpp"
#include "lib/profiling/compact_steps.hpp"
#include "lib/profiling/profile_steps.hpp"
#include "lib/tile_memory/addresses.hpp"

namespace ipu_runtime {

namespace {

using ipu_compiler::Allocation;
using ipu_compiler::LoweredTileProgram;

constexpr const char* profile_binding_name = "runtime-profile";
constexpr uint32_t saturated = std::numeric_limits<uint32_t>::max();

Error exhausted(uint16_t tile) {
  return Error::message("profile samples exhaust SRAM on tile " + std::to_string(tile));
}

// The host transfer layout lays host outputs back to back, and the profile binding goes last.
Result<uint64_t> output_offset(const ExecutableGraph& graph) {
  uint64_t offset = 0;
  for (const ipu_package::Binding& binding : graph.host_outputs) {
    const uint64_t size = IPU_TRY(binding_size(binding));
    offset = IPU_TRY_MAP(ipu_common::checked_add(offset, size, "profile output offset overflow"), Error::message);
  }
  return offset;
}

// What the sample buffers need of the schedule, gathered in one pass: where each logical tile's tensors
// end (saturating at 2^32 - 1), and the first tensor id above every tensor of the schedule.
struct ScheduleExtent {
  std::vector<uint32_t> tensor_end;
  uint64_t tensor_base = 0;
};

Result<ScheduleExtent> schedule_extent(const ipu_compiler::Schedule& schedule) {
  ScheduleExtent extent{std::vector<uint32_t>(std::size_t{std::numeric_limits<uint16_t>::max()} + 1, 0), 0};
  uint64_t largest_tensor = 0;
  for (const Allocation& allocation : schedule.allocations) {
    largest_tensor = std::max(largest_tensor, allocation.tensor.value);
    const uint64_t end = std::min<uint64_t>(uint64_t{allocation.address} + allocation.size, saturated);
    extent.tensor_end[allocation.tile] = std::max(extent.tensor_end[allocation.tile], static_cast<uint32_t>(end));
  }
  const auto base = ipu_common::add(largest_tensor, uint64_t{1});
  if (!base) return fail("profile tensor id overflow");
  extent.tensor_base = *base;
  return extent;
}

struct TileSteps {
  ProfileSteps steps;
  std::vector<ProfileBoundary> boundaries;
};

// Graph granularity measures the whole program as one step, "graph", by the pair of stamps at program
// start and end, and samples after no step; `index` is absent then.
TileSteps tile_steps(const ProfileScheduleIndex* index, profiling::TextInterner& texts,
                     const LoweredTileProgram& program, ProfileGranularity granularity) {
  if (index == nullptr) {
    profiling::StepWriter out(texts);
    out.begin(0, 0, 0, ipu_package::ProfileStepKind::Compute, texts.id(profiling::Word::graph),
              texts.id(profiling::Word::empty));
    return TileSteps{std::move(out).take(), std::vector<ProfileBoundary>(program.steps.size())};
  }
  auto [steps, boundaries] = profile_steps(*index, program, granularity);
  return TileSteps{std::move(steps), std::move(boundaries)};
}

std::size_t set_flags(const std::vector<ProfileBoundary>& boundaries) {
  std::size_t count = 0;
  for (const ProfileBoundary& boundary : boundaries) count += std::size_t{boundary.after_sync} + boundary.after_step;
  return count;
}

// Phase and Step: n + 1 boundary stamps of 4 bytes. Graph: one start/end pair of 8 bytes.
Result<uint32_t> buffer_size(std::size_t steps, bool whole_program) {
  const uint64_t count =
      whole_program
          ? 1
          : IPU_TRY_MAP(ipu_common::checked_add(uint64_t{steps}, uint64_t{1}, "profile sample count overflow"),
                        Error::message);
  const uint64_t width = whole_program ? 8 : 4;
  const uint64_t bytes = IPU_TRY_MAP(ipu_common::checked_mul(count, width, "profile size overflow"), Error::message);
  const uint32_t size = IPU_TRY(narrow<uint32_t>(bytes));
  if (size == 0) return fail("profile contains no sample storage");
  return size;
}

// Above the tile's tensors and the low runtime data, plans and code placed below the sample floor.
Result<uint32_t> buffer_address(uint32_t tensor_end, uint16_t tile, uint32_t size) {
  const uint32_t address = IPU_TRY_MAP(align_up(std::max(tensor_end, tile_memory::profile_samples_floor), 8, ""),
                                       [tile](const Error&) { return exhausted(tile); });
  if (uint64_t{address} + size > tile_memory::end) return std::unexpected(exhausted(tile));
  return address;
}

// The buffer as a tensor of the tile, so that every later placement and overlap check avoids it.
Allocation sample_allocation(uint64_t tensor, uint16_t tile, uint32_t address, uint32_t size) {
  return Allocation{.tensor = ipu_compiler::TensorId{tensor},
                    .tile = tile,
                    .address = address,
                    .size = size,
                    .live_from = 0,
                    .live_until = std::numeric_limits<uint64_t>::max(),
                    .kind = ipu_compiler::AllocationKind::home()};
}

ProfileCode profile_code(uint32_t address, const std::vector<ProfileBoundary>& boundaries, bool whole_program) {
  ProfileCode code;
  code.initial = address;
  code.after_sync.reserve(boundaries.size());
  code.after_step.reserve(boundaries.size());
  for (const ProfileBoundary& boundary : boundaries) {
    code.after_sync.push_back(boundary.after_sync);
    code.after_step.push_back(boundary.after_step);
  }
  if (whole_program) code.aggregate_end = address + 4;
  return code;
}

// Each transfer chunk of the profile binding is a host phase whose target tile's packet words a host
// run descriptor counts in 8 bits. Samples that start off a 32-byte boundary of the host arena leave
// in packets of 32 bytes with two header words each, so a chunk of more than 4060 bytes there needs
// 256 words or more. Packaging would find that only when it writes the descriptors, after every tile
// is laid out and linked; it is refused here. The chunks are cut as the host transfer layout cuts them:
// the host inputs, then the host outputs, then the profile binding.
Result<void> refuse_profile_chunks_beyond_descriptors(const ExecutableGraph& graph,
                                                     const ipu_package::Binding& profile) {
  uint32_t host_cursor = first_host_offset;
  uint64_t file_cursor = 0;
  std::vector<StaticHostTransfer> transfers;
  std::vector<ipu_package::HostSlice> slices;
  IPU_TRY(append_host_bindings(graph.host_inputs, HostDirection::ToTile, host_cursor, file_cursor, transfers, slices));
  file_cursor = 0;
  IPU_TRY(append_host_bindings(graph.host_outputs, HostDirection::ToHost, host_cursor, file_cursor, transfers, slices));
  transfers.clear();
  IPU_TRY(append_host_bindings(std::span(&profile, 1), HostDirection::ToHost, host_cursor, file_cursor, transfers,
                               slices));
  for (const StaticHostTransfer& transfer : transfers) {
    const HostPhaseInstructions target =
        IPU_TRY(host_phase_instructions(transfer.physical_tile, transfer, host_packet_address));
    const std::size_t words = target.packet ? target.packet->size() : 0;
    if (words >= host_packet_words_limit)
      return fail(fmt::format("profile samples of physical tile {} need {} host packet words in one transfer; a host "
                              "run descriptor holds at most {}",
                              transfer.physical_tile, words, host_packet_words_limit - 1));
  }
  return {};
}

}  // namespace

Result<ProfileAdditions> profile_graph(const ExecutableGraph& graph, std::span<const LoweredTileProgram> programs,
                                       ProfileGranularity granularity) {
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  IPU_TRY(refuse_slices_off_the_topology(graph, topology.tile_count()));
  const bool whole_program = granularity == ProfileGranularity::Graph;
  const uint64_t host_output_bytes = IPU_TRY(output_offset(graph));
  const ScheduleExtent extent = IPU_TRY(schedule_extent(graph.schedule));
  // Graph granularity builds no steps from the schedule, so it needs no index of it.
  std::optional<ProfileScheduleIndex> index;
  if (!whole_program) index.emplace(graph.schedule);
  profiling::TextInterner graph_texts;

  ProfileAdditions added;
  added.allocations.reserve(programs.size());
  added.code.reserve(programs.size());
  added.binding.slices.reserve(programs.size());
  added.layout.tiles.reserve(programs.size());
  uint64_t file_offset = 0;
  for (const LoweredTileProgram& program : programs) {
    const uint16_t tile = program.tile;
    TileSteps steps = tile_steps(index ? &*index : nullptr, graph_texts, program, granularity);
    const uint32_t size = IPU_TRY(buffer_size(steps.steps.size(), whole_program));
    const uint32_t address = IPU_TRY(buffer_address(extent.tensor_end[tile], tile, size));
    const uint16_t physical = IPU_TRY(topology.physical(tile));
    const auto tensor = ipu_common::add(extent.tensor_base, uint64_t{tile});
    if (!tensor) return fail("profile tensor id overflow");
    added.allocations.push_back(sample_allocation(*tensor, tile, address, size));

    // Sample k + 1 closes step k: anything else would pair stamps with the wrong steps.
    if (!whole_program && set_flags(steps.boundaries) != steps.steps.size())
      ipu_common::fatal("profiled packaging", fmt::format("tile {} has {} profile steps but {} sampling points", tile,
                                                          steps.steps.size(), set_flags(steps.boundaries)));
    added.code.push_back(profile_code(address, steps.boundaries, whole_program));
    added.binding.slices.push_back(ipu_package::RegionSlice{physical, address, file_offset, size});
    added.layout.tiles.push_back(
        ProfileTileLayout{physical, IPU_TRY(narrow<std::size_t>(file_offset)), std::move(steps.steps), !whole_program});
    file_offset =
        IPU_TRY_MAP(ipu_common::checked_add(file_offset, uint64_t{size}, "profile size overflow"), Error::message);
  }

  added.binding.name = profile_binding_name;
  added.binding.dtype = "u32";
  added.binding.shape = {IPU_TRY(narrow<uint32_t>(file_offset / 4))};
  added.layout.output_offset = IPU_TRY(narrow<std::size_t>(host_output_bytes));
  IPU_TRY(refuse_profile_chunks_beyond_descriptors(graph, added.binding));
  return added;
}

Result<std::pair<ipu_package::Application, ProfileLayout>> package_graph_with_profile(
    const ExecutableGraph& graph, std::span<const std::vector<uint8_t>> objects, ProfileGranularity granularity) {
  const std::vector<LoweredTileProgram> programs =
      IPU_TRY(graph.schedule.lower_tile_programs(ipu_exchange::Topology::c600()));
  ProfileAdditions added = IPU_TRY(profile_graph(graph, programs, granularity));
  ipu_package::Application application = IPU_TRY(package_graph_impl({.graph = graph,
                                                                     .objects = objects,
                                                                     .profile_code = added.code,
                                                                     .added = added.graph_additions(),
                                                                     .lowered_programs = programs}));
  return std::pair{std::move(application), std::move(added.layout)};
}

Result<std::pair<ipu_package::Application, ProfileLayout>> package_graph_profiled_with(
    const ExecutableGraph& graph, std::span<const std::vector<uint8_t>> objects, ProfileGranularity granularity) {
  return package_graph_with_profile(graph, objects, granularity);
}

}  // namespace ipu_runtime
