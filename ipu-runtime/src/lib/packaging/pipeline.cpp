// The packaging pipeline: from an executable graph and the kernel objects to one validated package.
// Every tile's memory is laid out before linking (exchange plans from 0x58000, host plans and the
// runtime block packed into free memory, template records); then each tile's image and control
// program are measured, placed, linked and generated again at their final addresses, checked against
// the tile's tensors and assembled into load segments.

#include "lib/packaging/pipeline.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>

#include "ipu_common/expected.hpp"
#include "ipu_exchange/host_transfer.hpp"
#include "ipu_runtime/packaging.hpp"
#include "lib/packaging/exchange_plans.hpp"
#include "lib/packaging/packager.hpp"
#include "lib/packaging/runtime_block.hpp"
#include "lib/packaging/template_records.hpp"
#include "lib/tile_memory/placement.hpp"

namespace ipu_runtime {

namespace {

constexpr const char* completion_binding_name = "runtime-completion";

std::size_t exchange_steps(const ipu_compiler::LoweredTileProgram& program) {
  return static_cast<std::size_t>(std::ranges::count_if(
      program.steps, [](const ipu_compiler::LoweredTileStep& step) { return step.as_exchange() != nullptr; }));
}

bool one_per_tile_in_order(std::span<const ipu_compiler::LoweredTileProgram> programs, uint16_t tile_count) {
  if (programs.size() != tile_count) return false;
  for (std::size_t i = 0; i < programs.size(); ++i)
    if (programs[i].tile != i) return false;
  return true;
}

}  // namespace

Result<ipu_package::Application> package_graph(const ExecutableGraph& graph,
                                               std::span<const std::vector<uint8_t>> objects) {
  return package_graph_impl({.graph = graph, .objects = objects});
}

Result<ipu_package::Application> package_graph_impl(const PackagingInput& input) { return Packager(input).run(); }

Packager::Packager(const PackagingInput& input, StepObserver observer)
    : in_(input),
      observer_(std::move(observer)),
      profiling_(!input.profile_code.empty()),
      topology_(ipu_exchange::Topology::c600()) {}

Result<ipu_package::Application> Packager::run() {
  IPU_TRY(step("topology", &Packager::check_topology));
  IPU_TRY(step("programs", &Packager::take_programs));
  IPU_TRY(step("allocation ranges", &Packager::collect_allocation_ranges));
  IPU_TRY(step("exchange launch count", &Packager::count_exchange_launches));
  IPU_TRY(step("exchange plans", &Packager::lay_out_exchange_plans));
  IPU_TRY(step("host layout", &Packager::lay_out_host_transfers));
  IPU_TRY(step("host transfer check", &Packager::check_host_transfers));
  IPU_TRY(step("tile host plans", &Packager::lay_out_tile_host_plans));
  IPU_TRY(step("runtime blocks and packing", &Packager::pack_runtime_blocks));
  IPU_TRY(step("template records", &Packager::place_templates));
  IPU_TRY(step("symbol lists", &Packager::list_retained_symbols));
  IPU_TRY(step("preliminary pass", &Packager::measure));
  IPU_TRY(step("executable placement", &Packager::place_executables));
  IPU_TRY(step("final link", &Packager::link_at_placed_bases));
  IPU_TRY(step("packaging report", &Packager::report_largest_program));
  IPU_TRY(step("final emission", &Packager::emit_final_programs));
  IPU_TRY(step("overlap check", &Packager::check_overlaps));
  IPU_TRY(step("initial data", &Packager::collect_initial_data));
  IPU_TRY(step("completion tile", &Packager::choose_completion_tile));
  IPU_TRY(step("tile assembly", &Packager::assemble_tiles));
  IPU_TRY(step("bindings and validation", &Packager::complete_package));
  IPU_TRY(step("package report", &Packager::report_package));
  return std::move(application_);
}

template <class Step>
Result<void> Packager::step(std::string_view name, Step member) {
  if constexpr (std::is_void_v<std::invoke_result_t<Step, Packager&>>)
    (this->*member)();
  else
    IPU_TRY((this->*member)());
  if (observer_) observer_(name);
  return {};
}

const ProfileCode* Packager::profile_of(std::size_t program) const {
  return profiling_ ? &in_.profile_code[program] : nullptr;
}

std::array<std::span<const ipu_compiler::Allocation>, 2> Packager::allocation_lists() const {
  return {in_.graph.schedule.allocations, in_.added.allocations};
}

Result<void> Packager::check_topology() {
  if (in_.graph.schedule.tile_count != topology_.tile_count())
    return fail("the direct C600 runtime requires a schedule for every discovered tile");
  return {};
}

// Every plan is found both by position and by logical tile, so handed-in programs must be exactly
// lowering's: one per tile, in logical tile order.
Result<void> Packager::take_programs() {
  if (in_.lowered_programs) {
    programs_ = *in_.lowered_programs;
    if (!one_per_tile_in_order(programs_, in_.graph.schedule.tile_count))
      return fail("lowered tile programs must be one per tile in logical tile order");
  } else {
    lowered_ = IPU_TRY(in_.graph.schedule.lower_tile_programs(topology_));
    programs_ = lowered_;
  }
  if (profiling_ && in_.profile_code.size() != programs_.size())
    return fail("profile layout tile count differs from schedule");
  tiles_.resize(programs_.size());
  for (std::size_t i = 0; i < programs_.size(); ++i) tiles_[i].program = &programs_[i];
  return {};
}

Result<void> Packager::collect_allocation_ranges() {
  const auto lists = allocation_lists();
  for (const ipu_compiler::Allocation& allocation : lists | std::views::join) {
    if (allocation.tile >= tiles_.size()) return fail("allocation tile exceeds schedule tile count");
    tiles_[allocation.tile].allocation_ranges.push_back(IPU_TRY(allocation_range(allocation)));
  }
  // Placement reads them sorted; sorted once here, each search merges in only its own few ranges.
  for (TilePlan& tile : tiles_) std::ranges::sort(tile.allocation_ranges);
  return {};
}

Result<void> Packager::count_exchange_launches() {
  exchange_count_ = programs_.empty() ? 0 : exchange_steps(programs_.front());
  for (const auto& program : programs_)
    if (exchange_steps(program) != exchange_count_) return fail("per-tile programs disagree on exchange launch count");
  return {};
}

Result<void> Packager::lay_out_exchange_plans() {
  std::vector<TileExchangePlans> regions =
      IPU_TRY(layout_exchange_plan_regions(programs_, exchange_count_, in_.template_regions, profiling_));
  for (std::size_t i = 0; i < tiles_.size(); ++i) tiles_[i].exchange = std::move(regions[i]);
  return {};
}

Result<void> Packager::lay_out_host_transfers() {
  host_layout_ = IPU_TRY(build_static_host_layout(in_.graph, in_.added));
  phases_ = IPU_TRY(HostPhases::build(host_layout_));
  return {};
}

// The hierarchy is looked up whether or not the event is logged: a tile without one fails here.
Result<void> Packager::check_host_transfers() {
  const std::span<const StaticHostTransfer> transfers = phases_.transfers();
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const ipu_exchange::HostHierarchy hierarchy = IPU_TRY(ipu_exchange::host_hierarchy(transfers[index].physical_tile));
    report_host_transfer(index, transfers[index], hierarchy.xreq_physical_tile);
  }
  return {};
}

Result<void> Packager::lay_out_tile_host_plans() {
  for (TilePlan& tile : tiles_)
    tile.host = IPU_TRY(layout_tile_host_plans(tile.logical_tile(), tile.exchange.end, topology_, phases_));
  return {};
}

Result<void> Packager::pack_runtime_blocks() {
  for (TilePlan& tile : tiles_) {
    tile.runtime =
        IPU_TRY(pack_host_runtime(tile.host, tile.allocation_ranges, tile.logical_tile(), tile.exchange.end));
    if (tile.logical_tile() == 0) report_host_runtime(tile);
  }
  report_host_plan_ends();
  return {};
}

Result<void> Packager::place_templates() {
  for (TilePlan& tile : tiles_)
    tile.template_records = IPU_TRY(place_template_records(
        tile.exchange.templates, tile.allocation_ranges, tile.logical_tile(), tile.exchange.end, tile.runtime.ranges));
  report_largest_template();
  return {};
}

void Packager::list_retained_symbols() {
  for (TilePlan& tile : tiles_)
    tile.retained_symbols = retained_symbols(*tile.program, tile.exchange.compute_runs, profiling_);
}

// Links each distinct symbol list once and generates every program at base 0, which gives its length
// for placement.
Result<void> Packager::measure() {
  preliminary_ = IPU_TRY(link_preliminary(in_.objects, tiles_));
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    TilePlan& tile = tiles_[i];
    const ipu_elf::LinkedImage& image = preliminary_.of(i);
    tile.image_length = IPU_TRY(narrow<uint32_t>(image.bytes.size()));
    tile.code = IPU_TRY(generate_program(tile, phases_, profile_of(i), image.symbols, 0));
    tile.program_length = IPU_TRY(narrow<uint32_t>(tile.code.words.size() * 4));
  }
  return {};
}

Result<void> Packager::place_executables() {
  std::vector<AddressRange> reserved;
  for (TilePlan& tile : tiles_) {
    reserved.assign(tile.runtime.ranges.begin(), tile.runtime.ranges.end());
    reserved.insert(reserved.end(), tile.template_records.begin(), tile.template_records.end());
    tile.bases =
        IPU_TRY(executable_region_bases_for_tile(tile.allocation_ranges, tile.logical_tile(), tile.exchange.end,
                                                 tile.image_length, tile.program_length, reserved));
  }
  return {};
}

Result<void> Packager::link_at_placed_bases() {
  final_ = IPU_TRY(link_final(in_.objects, tiles_, preliminary_));
  return {};
}

// A program differs at its final image only in the words that hold symbol addresses, which are
// rewritten; template code also holds addresses of its own words and is generated again at its base.
// Placement relied on the measured lengths; every program is finished before any is compared.
Result<void> Packager::emit_final_programs() {
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    TilePlan& tile = tiles_[i];
    const SymbolTable& symbols = final_.of(i).symbols;
    if (tile.exchange.templates.empty())
      IPU_TRY(tile.code.rebind(symbols));
    else
      tile.code = IPU_TRY(generate_program(tile, phases_, profile_of(i), symbols, tile.bases.program_base));
  }
  for (const TilePlan& tile : tiles_)
    if (tile.code.words.size() * 4 != tile.program_length)
      return fail("generated program size changed after executable placement");
  return {};
}

Result<void> Packager::check_overlaps() {
  std::vector<TileStaticRanges> statics;
  statics.reserve(tiles_.size());
  for (const TilePlan& tile : tiles_) statics.push_back(tile.static_ranges());
  for (const std::span<const ipu_compiler::Allocation> allocations : allocation_lists())
    IPU_TRY(check_tensor_overlaps(allocations, statics));
  return {};
}

// A later buffer at the same tile and address replaces an earlier one.
void Packager::collect_initial_data() {
  for (const InitialBuffer& buffer : in_.graph.initial_buffers)
    initial_data_.insert_or_assign({buffer.tile, buffer.address}, words_to_bytes(buffer.words));
}

// The first slice of the graph's outputs names the tile, else the first program's tile does.
Result<void> Packager::choose_completion_tile() {
  std::optional<uint32_t> chosen;
  for (const ipu_package::Binding& binding : in_.graph.outputs)
    if (!binding.slices.empty()) {
      chosen = binding.slices.front().tile;
      break;
    }
  if (!chosen) {
    if (tiles_.empty()) return fail("static graph has no tile for diagnostic completion");
    const auto physical = topology_.physical(tiles_.front().logical_tile());
    if (!physical) return fail("static graph has no tile for diagnostic completion");
    chosen = *physical;
  }
  completion_tile_ = *chosen;
  for (const TilePlan& tile : tiles_) {
    const auto physical = topology_.physical(tile.logical_tile());
    if (physical && *physical == completion_tile_) {
      completion_plan_ = &tile;
      return {};
    }
  }
  return fail("diagnostic completion tile is outside the schedule");
}

// Tiles in physical order, the bindings with the completion binding last, the one host call.
Result<void> Packager::complete_package() {
  std::ranges::stable_sort(application_.tiles, {}, &ipu_package::TileImage::physical_tile);
  application_.inputs = in_.graph.host_inputs;
  std::vector<ipu_package::Binding>& outputs = application_.outputs;
  outputs = in_.graph.outputs;
  outputs.insert(outputs.end(), in_.graph.host_outputs.begin(), in_.graph.host_outputs.end());
  outputs.insert(outputs.end(), in_.added.host_outputs.begin(), in_.added.host_outputs.end());
  const ipu_package::RegionSlice completion{completion_tile_, completion_plan_->runtime.completion, 0, 4};
  outputs.push_back(ipu_package::Binding{completion_binding_name, "u32", {1}, {completion}});
  application_.entry_points.push_back(ipu_package::EntryPoint{host_call_name, host_call_command, 1});
  application_.host_exchange = std::move(host_layout_.protocol);
  IPU_TRY(application_.validate());
  return {};
}

}  // namespace ipu_runtime
