// The packaging pipeline: from an executable graph and the kernel objects to one validated package.
// Every tile's memory is laid out before linking (exchange plans from 0x58000, host plans and the
// runtime block packed into free memory, template records); then each tile's image and control
// program are measured, placed, linked and generated again at their final addresses, checked against
// the tile's tensors and assembled into load segments.

#include "ipu_runtime/packaging.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_common/log.hpp"
#include "ipu_common/text.hpp"
#include "ipu_exchange/host_transfer.hpp"
#include "ipu_exchange/instructions.hpp"
#include "ipu_exchange/topology.hpp"
#include "lib/host_layout/host_layout.hpp"
#include "lib/host_layout/host_plans.hpp"
#include "lib/packaging/exchange_plans.hpp"
#include "lib/packaging/initial_data.hpp"
#include "lib/packaging/linking.hpp"
#include "lib/packaging/runtime_block.hpp"
#include "lib/packaging/template_records.hpp"
#include "lib/tile_memory/addresses.hpp"
#include "lib/tile_memory/placement.hpp"
#include "lib/tile_memory/region_writes.hpp"
#include "static_codegen/control_program.hpp"
#include "static_codegen/templates.hpp"

namespace ipu_runtime {

namespace {

using ipu_common::hex;
using namespace ipu_common::log;

constexpr const char* log_target = "ipu_runtime";
// Segment flags as the loader receives them.
constexpr uint32_t code_flags = 5;
constexpr uint32_t static_data_flags = 7;
constexpr const char* completion_binding_name = "runtime-completion";

Field optional_hex(std::string_view name, std::optional<uint32_t> value) {
  if (!value) {
    Field absent;
    absent.name = name;
    return absent;
  }
  return display_field(name, hex(*value));
}

// The control program of one tile, generated from the tile's host plans, exchange plans and profile.
//
// A tile's host code lists every host phase (tens of thousands at the default shape) and takes part
// in few of them, so the two phase lists are kept across tiles and only the entries a tile sets are
// written and reset again. The generator reads an inactive phase's address only where a run of
// inactive phases starts, so only there is the idle plan's address stored; the words are those of
// fully filled lists.
class ProgramEmitter {
 public:
  ProgramEmitter(std::span<const ipu_compiler::LoweredTileProgram> programs,
                 std::span<const TileExchangePlans> exchange_plans, std::span<const TileHostPlans> host_plans,
                 const HostPhases& phases, std::span<const ProfileCode> profile_code)
      : programs_(programs),
        exchange_plans_(exchange_plans),
        host_plans_(host_plans),
        phases_(phases),
        profile_code_(profile_code) {
    host_.inputs.resize(phases.input_count());
    host_.outputs.resize(phases.count() - phases.input_count());
  }

  Result<std::vector<uint8_t>> emit(std::size_t index, const SymbolTable& symbols, uint32_t generated_base) {
    set_host_phases(host_plans_[index]);
    const TileExchangePlans& exchange = exchange_plans_[index];
    const ProfileCode* profile = profile_code_.empty() ? nullptr : &profile_code_[index];
    return static_codegen::emit(programs_[index], symbols, exchange.addresses, exchange.compute_runs,
                                exchange.templates, host_, profile, generated_base);
  }

 private:
  HostPhaseCall& call(uint32_t phase) {
    return phase < phases_.input_count() ? host_.inputs[phase] : host_.outputs[phase - phases_.input_count()];
  }

  void set(uint32_t phase, HostPhaseCall value) {
    call(phase) = value;
    touched_.push_back(phase);
  }

  void set_host_phases(const TileHostPlans& plans) {
    for (uint32_t phase : touched_) call(phase) = HostPhaseCall{};
    touched_.clear();
    host_.run_state = plans.run_state;
    for (const TileHostPhase& phase : plans.active) set(phase.phase, HostPhaseCall{phase.address, true, phase.run_table});
    // Inactive runs start at the first phase of each direction and right after each active phase.
    const auto idle_run_start = [&](uint32_t phase) {
      if (phase < phases_.count() && !call(phase).active) set(phase, HostPhaseCall{plans.idle_address, false, std::nullopt});
    };
    idle_run_start(0);
    idle_run_start(phases_.input_count());
    for (const TileHostPhase& phase : plans.active) idle_run_start(phase.phase + 1);
  }

  std::span<const ipu_compiler::LoweredTileProgram> programs_;
  std::span<const TileExchangePlans> exchange_plans_;
  std::span<const TileHostPlans> host_plans_;
  const HostPhases& phases_;
  std::span<const ProfileCode> profile_code_;
  HostCode host_;
  std::vector<uint32_t> touched_;  // phases whose entry differs from the default
};

std::size_t exchange_steps(const ipu_compiler::LoweredTileProgram& program) {
  return static_cast<std::size_t>(std::ranges::count_if(
      program.steps, [](const ipu_compiler::LoweredTileStep& step) { return step.as_exchange() != nullptr; }));
}

uint64_t range_bytes(std::span<const AddressRange> ranges) {
  uint64_t total = 0;
  for (const AddressRange& range : ranges) total += range.end - range.start;
  return total;
}

std::string debug_ranges(std::span<const AddressRange> ranges) {
  return ipu_common::debug_list(ranges, [](std::string& out, const AddressRange& range) {
    fmt::format_to(std::back_inserter(out), "({:#x}, {:#x})", range.start, range.end);
  });
}

void log_host_runtime(const TileHostPlans& plans, const HostPhases& phases, const HostRuntimePlacement& placement) {
  IPU_LOG(Level::Info, log_target, "packed segmented host runtime", debug_field("ranges", debug_ranges(placement.ranges)),
          optional_hex("first_plan", phases.count() != 0 ? std::optional(plans.address(0)) : std::nullopt),
          optional_hex("first_packet",
                       !plans.active.empty() && plans.active.front().packet_copy
                           ? std::optional(plans.active.front().packet_copy->source)
                           : std::nullopt),
          optional_hex("first_run_table", !plans.active.empty() ? plans.active.front().run_table : std::nullopt),
          display_field("run_state", hex(plans.run_state)), display_field("worker_sync", hex(placement.worker_sync)),
          display_field("completion", hex(placement.completion)));
}

void log_largest_template(std::span<const ipu_compiler::LoweredTileProgram> programs,
                          std::span<const TileExchangePlans> exchange_plans) {
  const StaticTemplatePlan* largest = nullptr;
  uint16_t largest_tile = 0;
  uint64_t largest_words = 0;
  for (std::size_t i = 0; i < exchange_plans.size(); ++i)
    for (const StaticTemplatePlan& plan : exchange_plans[i].templates) {
      uint64_t words = 0;
      for (const StaticTemplateRecord& record : plan.records) words += record.size();
      if (largest == nullptr || words >= largest_words) {
        largest = &plan;
        largest_tile = programs[i].tile;
        largest_words = words;
      }
    }
  if (largest == nullptr) return;
  IPU_LOG(Level::Info, log_target, "largest static template record set", field("logical_tile", largest_tile),
          display_field("template", largest->name), field("instances", largest->records.size()),
          field("record_words", largest_words), field("adjacent_changed_words", [&] {
            uint64_t changed = 0;
            for (std::size_t k = 1; k < largest->records.size(); ++k) {
              const StaticTemplateRecord& before = largest->records[k - 1];
              const StaticTemplateRecord& after = largest->records[k];
              const std::size_t common = std::min(before.size(), after.size());
              for (std::size_t w = 0; w < common; ++w) changed += before[w] != after[w];
              changed += std::max(before.size(), after.size()) - common;
            }
            return changed;
          }()));
}

struct ReportInputs {
  std::span<const ipu_compiler::LoweredTileProgram> programs;
  std::span<const TileExchangePlans> exchange_plans;
  std::span<const std::vector<AddressRange>> host_runtime_ranges;
  std::span<const uint32_t> program_lengths;  // preliminary
  std::span<const uint32_t> image_lengths;    // preliminary
};

void log_largest_program(const ReportInputs& in) {
  if (in.programs.empty()) return;
  std::size_t i = 0;
  for (std::size_t k = 1; k < in.program_lengths.size(); ++k)
    if (in.program_lengths[k] >= in.program_lengths[i]) i = k;
  const TileExchangePlans& exchange = in.exchange_plans[i];
  const uint64_t generated = in.program_lengths[i];
  const uint64_t plan_bytes = exchange.end - tile_memory::static_plans;
  const uint64_t host_bytes = range_bytes(in.host_runtime_ranges[i]);
  if (exchange.templates.empty()) {
    const StepCodeSize size = static_codegen::step_code_size(in.programs[i], exchange.compute_runs);
    const uint64_t steps = size.exchange + size.compute + size.fused_run;
    IPU_LOG(Level::Info, log_target, "largest generated tile program breakdown", field("logical_tile", in.programs[i].tile),
            field("generated_bytes", generated), field("generated_exchange_bytes", size.exchange),
            field("generated_compute_bytes", size.compute),
            field("generated_unrolled_compute_calls", size.compute_calls),
            field("generated_fused_compute_calls", size.fused_compute_calls),
            field("generated_compute_argument_words", size.compute_argument_words),
            field("generated_fused_run_bytes", size.fused_run),
            field("generated_fused_runs", exchange.compute_runs.size()),
            field("generated_host_and_control_bytes", generated > steps ? generated - steps : 0),
            field("support_image_bytes", in.image_lengths[i]), field("exchange_plan_bytes", plan_bytes),
            field("host_plan_and_state_bytes", host_bytes));
    return;
  }
  uint64_t instances = 0;
  uint64_t words = 0;
  std::vector<std::string> names;
  for (const StaticTemplatePlan& plan : exchange.templates) {
    names.push_back(plan.name);
    instances += plan.records.size();
    for (const StaticTemplateRecord& record : plan.records) words += record.size();
  }
  IPU_LOG(Level::Info, log_target, "largest generated tile program uses static templates",
          field("logical_tile", in.programs[i].tile), field("generated_bytes", generated),
          debug_field("template_names", ipu_common::debug_list(names, [](std::string& out, const std::string& name) {
                        out += ipu_common::debug_string(name);
                      })),
          field("template_instances", instances), field("template_record_bytes", 4 * words),
          field("support_image_bytes", in.image_lengths[i]), field("exchange_plan_bytes", plan_bytes),
          field("host_plan_and_state_bytes", host_bytes));
}

// Adds the bytes as a blob and a segment of them at `address`.
Result<void> add_segment(ipu_package::Application& application, std::vector<ipu_package::Segment>& segments,
                         uint32_t address, std::vector<uint8_t> bytes, uint32_t flags) {
  const uint32_t length = IPU_TRY(narrow<uint32_t>(bytes.size()));
  const std::size_t blob = application.add_blob(std::move(bytes));
  segments.push_back(ipu_package::Segment{address, length, blob, 0, length, flags});
  return {};
}

}  // namespace

Result<ipu_package::Application> package_graph(const ExecutableGraph& graph,
                                               std::span<const std::vector<uint8_t>> objects) {
  return package_graph_impl(graph, objects, {}, std::nullopt, {});
}

Result<ipu_package::Application> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<uint8_t>> objects,
    std::span<const ProfileCode> profile_code,
    std::optional<std::span<const ipu_compiler::LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions) {
  const ipu_compiler::Schedule& schedule = graph.schedule;
  const bool profiling = !profile_code.empty();

  // Topology.
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  if (schedule.tile_count != topology.tile_count())
    return fail("the direct C600 runtime requires a schedule for every discovered tile");

  // Programs. Every table below is indexed both by position and by logical tile, so handed-in
  // programs must be exactly lowering's: one per tile, in logical tile order.
  std::vector<ipu_compiler::LoweredTileProgram> lowered;
  std::span<const ipu_compiler::LoweredTileProgram> programs;
  if (lowered_programs) {
    programs = *lowered_programs;
    bool ordered = programs.size() == schedule.tile_count;
    for (std::size_t i = 0; ordered && i < programs.size(); ++i) ordered = programs[i].tile == i;
    if (!ordered) return fail("lowered tile programs must be one per tile in logical tile order");
  } else {
    lowered = IPU_TRY(schedule.lower_tile_programs(topology));
    programs = lowered;
  }
  if (profiling && profile_code.size() != programs.size())
    return fail("profile layout tile count differs from schedule");

  // Allocation ranges.
  std::vector<std::vector<AddressRange>> allocation_ranges_by_tile(schedule.tile_count);
  for (const ipu_compiler::Allocation& allocation : schedule.allocations) {
    if (allocation.tile >= allocation_ranges_by_tile.size()) return fail("allocation tile exceeds schedule tile count");
    allocation_ranges_by_tile[allocation.tile].push_back(IPU_TRY(allocation_range(allocation)));
  }

  // Exchange launch count.
  const std::size_t exchange_count = programs.empty() ? 0 : exchange_steps(programs.front());
  for (const auto& program : programs)
    if (exchange_steps(program) != exchange_count) return fail("per-tile programs disagree on exchange launch count");

  // Exchange plans.
  std::vector<TileExchangePlans> tile_exchange_plans =
      IPU_TRY(layout_exchange_plan_regions(programs, exchange_count, template_regions, profiling));

  // Host layout.
  StaticHostLayout host = IPU_TRY(build_static_host_layout(graph));
  const HostPhases phases = IPU_TRY(HostPhases::build(host));
  const std::span<const StaticHostTransfer> host_transfers = phases.transfers();

  // Host transfer check.
  for (std::size_t index = 0; index < host_transfers.size(); ++index) {
    const StaticHostTransfer& transfer = host_transfers[index];
    const ipu_exchange::HostHierarchy hierarchy = IPU_TRY(ipu_exchange::host_hierarchy(transfer.physical_tile));
    IPU_LOG(Level::Debug, log_target, "planned static host transfer", field("index", index),
            display_field("direction", std::string(host_direction_name(transfer.direction))),
            field("physical_tile", transfer.physical_tile), field("xreq_physical_tile", hierarchy.xreq_physical_tile),
            display_field("tile_address", hex(transfer.tile_address)),
            display_field("host_offset", hex(transfer.host_offset)), field("bytes", transfer.bytes),
            optional_hex("copy_destination", transfer.copy_destination));
  }

  // Tile host plans.
  std::vector<TileHostPlans> tile_host_plans;
  tile_host_plans.reserve(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i)
    tile_host_plans.push_back(
        IPU_TRY(layout_tile_host_plans(programs[i].tile, tile_exchange_plans[i].end, topology, phases)));

  // Runtime block and host-runtime packing.
  std::vector<std::vector<AddressRange>> host_runtime_ranges(programs.size());
  std::vector<uint32_t> worker_sync_addresses(programs.size());
  std::vector<uint32_t> completion_addresses(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const uint16_t tile = programs[i].tile;
    HostRuntimePlacement placement = IPU_TRY(pack_host_runtime(tile_host_plans[i], allocation_ranges_by_tile[tile],
                                                               tile, tile_exchange_plans[i].end));
    if (tile == 0) log_host_runtime(tile_host_plans[i], phases, placement);
    host_runtime_ranges[i] = std::move(placement.ranges);
    worker_sync_addresses[i] = placement.worker_sync;
    completion_addresses[i] = placement.completion;
  }
  if (enabled(Level::Debug, log_target)) {
    uint32_t minimum = tile_memory::static_plans;
    uint32_t maximum = tile_memory::static_plans;
    for (std::size_t i = 0; i < tile_host_plans.size(); ++i) {
      minimum = i == 0 ? tile_host_plans[i].end : std::min(minimum, tile_host_plans[i].end);
      maximum = i == 0 ? tile_host_plans[i].end : std::max(maximum, tile_host_plans[i].end);
    }
    IPU_LOG(Level::Debug, log_target, "packed host exchange plans", display_field("minimum_end", hex(minimum)),
            display_field("maximum_end", hex(maximum)));
  }

  // Template records.
  std::vector<std::vector<AddressRange>> template_record_ranges(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const uint16_t tile = programs[i].tile;
    template_record_ranges[i] =
        IPU_TRY(place_template_records(tile_exchange_plans[i].templates, allocation_ranges_by_tile[tile], tile,
                                       tile_exchange_plans[i].end, host_runtime_ranges[i]));
  }
  log_largest_template(programs, tile_exchange_plans);

  // Symbol lists.
  std::vector<std::vector<std::string>> tile_retained_symbols;
  tile_retained_symbols.reserve(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i)
    tile_retained_symbols.push_back(
        retained_symbols(programs[i], !tile_exchange_plans[i].compute_runs.empty(), profiling));

  // Preliminary pass: only the lengths are kept.
  ProgramEmitter emitter(programs, tile_exchange_plans, tile_host_plans, phases, profile_code);
  const TileLinks preliminary = IPU_TRY(link_preliminary(objects, tile_retained_symbols));
  std::vector<uint32_t> image_lengths(programs.size());
  std::vector<uint32_t> program_lengths(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const ipu_elf::LinkedImage& image = preliminary.images[preliminary.tile_image[i]];
    image_lengths[i] = IPU_TRY(narrow<uint32_t>(image.bytes.size()));
    program_lengths[i] = IPU_TRY(narrow<uint32_t>(IPU_TRY(emitter.emit(i, image.symbols, 0)).size()));
  }

  // Executable placement.
  std::vector<uint32_t> image_bases(programs.size());
  std::vector<uint32_t> program_bases(programs.size());
  std::vector<AddressRange> reserved;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const uint16_t tile = programs[i].tile;
    reserved.assign(host_runtime_ranges[i].begin(), host_runtime_ranges[i].end());
    reserved.insert(reserved.end(), template_record_ranges[i].begin(), template_record_ranges[i].end());
    const ExecutableBases bases =
        IPU_TRY(executable_region_bases_for_tile(allocation_ranges_by_tile[tile], tile, tile_exchange_plans[i].end,
                                                 image_lengths[i], program_lengths[i], reserved));
    image_bases[i] = bases.image_base;
    program_bases[i] = bases.program_base;
  }

  // Final link.
  const TileLinks images = IPU_TRY(link_final(objects, tile_retained_symbols, image_bases, preliminary));

  // Packaging report.
  log_largest_program({programs, tile_exchange_plans, host_runtime_ranges, program_lengths, image_lengths});

  // Final emission: placement relied on the measured lengths.
  std::vector<std::vector<uint8_t>> generated;
  generated.reserve(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i)
    generated.push_back(IPU_TRY(emitter.emit(i, images.images[images.tile_image[i]].symbols, program_bases[i])));
  for (std::size_t i = 0; i < programs.size(); ++i)
    if (generated[i].size() != program_lengths[i])
      return fail("generated program size changed after executable placement");

  // Overlap check, by logical tile.
  {
    std::vector<TileStaticRanges> statics(programs.size());
    for (std::size_t i = 0; i < programs.size(); ++i)
      statics[i] = TileStaticRanges{image_bases[i],
                                    image_lengths[i],
                                    program_bases[i],
                                    program_lengths[i],
                                    tile_exchange_plans[i].end,
                                    host_runtime_ranges[i],
                                    template_record_ranges[i]};
    IPU_TRY(check_tensor_overlaps(schedule.allocations, statics));
  }

  // Initial data: a later buffer at the same tile and address replaces an earlier one.
  InitialDataTable initial_data;
  for (const InitialBuffer& buffer : graph.initial_buffers)
    initial_data.insert_or_assign({buffer.tile, buffer.address}, words_to_bytes(buffer.words));

  // Completion tile.
  std::optional<uint32_t> completion_tile;
  for (const ipu_package::Binding& binding : graph.outputs)
    if (!binding.slices.empty()) {
      completion_tile = binding.slices.front().tile;
      break;
    }
  if (!completion_tile) {
    if (programs.empty()) return fail("static graph has no tile for diagnostic completion");
    const auto physical = topology.physical(programs.front().tile);
    if (!physical) return fail("static graph has no tile for diagnostic completion");
    completion_tile = *physical;
  }
  std::optional<uint16_t> completion_logical;
  for (const auto& program : programs) {
    const auto physical = topology.physical(program.tile);
    if (physical && *physical == *completion_tile) {
      completion_logical = program.tile;
      break;
    }
  }
  if (!completion_logical) return fail("diagnostic completion tile is outside the schedule");

  // Largest program.
  uint32_t max_program_bytes = 0;
  for (uint32_t length : program_lengths) max_program_bytes = std::max(max_program_bytes, length);

  // Per-tile assembly.
  ipu_package::Application application;
  application.tiles.reserve(programs.size());
  std::vector<StaticRegion> regions;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const uint16_t logical = programs[i].tile;
    const uint16_t physical = IPU_TRY(topology.physical(logical));
    const ipu_elf::LinkedImage& image = images.images[images.tile_image[i]];
    ipu_package::TileImage tile{physical, tile_memory::entry_stub, 0, completion_addresses[i], {}};
    std::vector<ipu_package::Segment>& segments = tile.segments;

    const uint32_t stub[] = {IPU_TRY(ipu_exchange::encode_setzi_m(0, image.entry)),
                             IPU_TRY(ipu_exchange::encode_br_m(0))};
    IPU_TRY(add_segment(application, segments, tile_memory::entry_stub, words_to_bytes(stub), code_flags));

    std::vector<uint8_t> support =
        IPU_TRY(patch_support_image(image, SetziPatchValues{program_bases[i], logical, physical,
                                                            worker_sync_addresses[i], completion_addresses[i], profiling}));
    IPU_TRY(add_segment(application, segments, image_bases[i], std::move(support), code_flags));
    IPU_TRY(add_segment(application, segments, program_bases[i], std::move(generated[i]), code_flags));

    const TileExchangePlans& exchange = tile_exchange_plans[i];
    std::vector<uint8_t> plan_region(exchange.end - tile_memory::static_plans, 0);
    for (const ExchangePlanRow& row : exchange.rows) IPU_TRY(write_plan_bytes(plan_region, row.address, words_to_bytes(row.words)));
    for (const ExchangeComputeRun& run : exchange.compute_runs)
      IPU_TRY(write_plan_bytes(plan_region, run.table_address, words_to_bytes(run.table_entries)));
    if (!plan_region.empty())
      IPU_TRY(add_segment(application, segments, tile_memory::static_plans, std::move(plan_region), static_data_flags));

    regions.clear();
    for (const AddressRange& range : host_runtime_ranges[i])
      regions.push_back(StaticRegion{range.start, std::vector<uint8_t>(range.end - range.start, 0)});
    IPU_TRY(write_static_host_plans(physical, StaticHostPacketLayout{phases, tile_host_plans[i]}, regions));
    for (StaticRegion& region : regions)
      IPU_TRY(add_segment(application, segments, region.base, std::move(region.bytes), static_data_flags));

    IPU_TRY(append_template_record_segments(application, segments, exchange.templates, image.symbols));
    IPU_TRY(append_initial_segments(application, segments, initial_data, logical));
    application.tiles.push_back(std::move(tile));
  }
  std::ranges::stable_sort(application.tiles, {}, &ipu_package::TileImage::physical_tile);

  // Bindings, entry point and host exchange tables.
  application.inputs = graph.host_inputs;
  application.outputs = graph.outputs;
  application.outputs.insert(application.outputs.end(), graph.host_outputs.begin(), graph.host_outputs.end());
  application.outputs.push_back(ipu_package::Binding{
      completion_binding_name, "u32", {1}, {ipu_package::RegionSlice{*completion_tile, completion_addresses[*completion_logical], 0, 4}}});
  application.entry_points.push_back(ipu_package::EntryPoint{host_call_name, host_call_command, 1});
  application.host_exchange = std::move(host.protocol);

  IPU_TRY(application.validate());

  if (enabled(Level::Info, log_target)) {
    const auto [min_image, max_image] = std::ranges::minmax(image_bases.empty() ? std::vector<uint32_t>{0} : image_bases);
    const auto [min_program, max_program] =
        std::ranges::minmax(program_bases.empty() ? std::vector<uint32_t>{0} : program_bases);
    IPU_LOG(Level::Info, log_target, "packaged static executable graph", field("tiles", application.tiles.size()),
            field("exchange_launches", exchange_count), field("host_inputs", graph.host_inputs.size()),
            field("host_outputs", graph.host_outputs.size()), field("max_program_bytes", max_program_bytes),
            field("distinct_image_bases", images.images.size()), display_field("minimum_image_base", hex(min_image)),
            display_field("maximum_image_base", hex(max_image)),
            display_field("minimum_program_base", hex(min_program)),
            display_field("maximum_program_base", hex(max_program)));
  }
  return application;
}

}  // namespace ipu_runtime
