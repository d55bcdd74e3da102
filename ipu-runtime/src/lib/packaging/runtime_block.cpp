#include "lib/packaging/runtime_block.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "lib/packaging/placement.hpp"

namespace ipu_runtime {

namespace {

constexpr const char* host_runtime_overflow = "static host runtime address overflow";
// Bytes of the block before its completion word, at the least.
constexpr uint32_t runtime_block_body_bytes = worker_sync_area_bytes + worker_area_count * worker_area_bytes;
// The completion word's provisional place is a multiple of this.
constexpr uint32_t completion_alignment = 64;
// Address given to template records without words; they take no memory.
constexpr uint32_t empty_record_address = tile_memory_base;
// Segment flags of template records.
constexpr uint32_t template_record_flags = 1;

// Distinct lists by content, in order of first use, and each tile's list among them.
struct DistinctLists {
  std::vector<const std::vector<std::string>*> lists;
  std::vector<std::size_t> tile_list;
};

struct ListLess {
  bool operator()(const std::vector<std::string>* left, const std::vector<std::string>* right) const {
    return *left < *right;
  }
};

DistinctLists distinct_lists(std::span<const std::vector<std::string>> tile_symbols) {
  DistinctLists distinct;
  std::map<const std::vector<std::string>*, std::size_t, ListLess> index;
  distinct.tile_list.reserve(tile_symbols.size());
  for (const auto& list : tile_symbols) {
    const auto [it, inserted] = index.emplace(&list, distinct.lists.size());
    if (inserted) distinct.lists.push_back(&list);
    distinct.tile_list.push_back(it->second);
  }
  return distinct;
}

Result<ipu_elf::LinkedImage> link_at(std::span<const std::vector<uint8_t>> objects,
                                     const std::vector<std::string>& symbols, uint32_t image_base) {
  ipu_elf::LinkOptions options;
  options.image_base = image_base;
  options.entry_symbol = std::string(image_entry_symbol);
  options.retained_symbols = symbols;
  return IPU_TRY(ipu_elf::link(objects, options));
}

}  // namespace

Result<HostRuntimePlacement> pack_host_runtime(TileHostPlans& plans, std::span<const AddressRange> allocation_ranges,
                                               uint16_t logical_tile, uint32_t plan_end) {
  // The block at its provisional place, right after the host plans; the completion word's offset c
  // from the block's start is fixed here and kept when packing moves the block.
  const uint32_t block = IPU_TRY(align_up(plans.end, 8, host_runtime_overflow));
  const auto body_end = ipu_common::add(block, runtime_block_body_bytes);
  if (!body_end) return fail(host_runtime_overflow);
  const uint32_t completion = IPU_TRY(align_up(*body_end, completion_alignment, host_runtime_overflow));
  const auto block_end = ipu_common::add(completion, completion_word_bytes);
  if (!block_end) return fail(host_runtime_overflow);
  plans.ordinary_objects.push_back({block, *block_end});

  PackedObjects packed = IPU_TRY(
      pack_data_objects_for_tile(allocation_ranges, logical_tile, plan_end, plans.ordinary_objects, false, {}));
  PackedObjects data = IPU_TRY(
      pack_data_objects_for_tile(allocation_ranges, logical_tile, plan_end, plans.data_objects, true, packed.ranges));
  for (const auto& [from, to] : data.relocations) packed.relocations.insert_or_assign(from, to);
  packed.ranges.insert(packed.ranges.end(), data.ranges.begin(), data.ranges.end());
  std::ranges::sort(packed.ranges);

  const auto relocate = [&](uint32_t address) -> Result<uint32_t> {
    const auto it = packed.relocations.find(address);
    if (it == packed.relocations.end()) return fail(fmt::format("missing relocation for static object {:#x}", address));
    return it->second;
  };
  plans.idle_address = IPU_TRY(relocate(plans.idle_address));
  for (TileHostPhase& phase : plans.active) {
    phase.address = IPU_TRY(relocate(phase.address));
    if (phase.packet_copy) phase.packet_copy->source = IPU_TRY(relocate(phase.packet_copy->source));
    if (phase.run_table) phase.run_table = IPU_TRY(relocate(*phase.run_table));
  }
  plans.run_state = IPU_TRY(relocate(plans.run_state));

  HostRuntimePlacement placement;
  placement.worker_sync = IPU_TRY(relocate(block));
  const auto final_completion = ipu_common::add(placement.worker_sync, completion - block);
  if (!final_completion) return fail(host_runtime_overflow);
  placement.completion = *final_completion;

  plans.start = 0;
  plans.end = 0;
  if (!packed.ranges.empty()) {
    plans.start = packed.ranges.front().start;
    for (const AddressRange& range : packed.ranges) plans.end = std::max(plans.end, range.end);
  }
  placement.ranges = std::move(packed.ranges);
  return placement;
}

Result<std::vector<AddressRange>> place_template_records(std::vector<StaticTemplatePlan>& templates,
                                                         std::span<const AddressRange> allocation_ranges,
                                                         uint16_t logical_tile, uint32_t plan_end,
                                                         std::span<const AddressRange> host_runtime_ranges) {
  std::vector<AddressRange> placed;
  std::vector<AddressRange> reserved;
  for (StaticTemplatePlan& plan : templates) {
    // Template planning gives every record its address slot.
    const std::size_t records = std::min(plan.records.size(), plan.record_addresses.size());
    for (std::size_t k = 0; k < records; ++k) {
      const auto size = ipu_common::mul<uint64_t>(plan.records[k].size(), 4);
      if (!size || *size > UINT32_MAX) return fail("static template record size overflow");
      if (*size == 0) {
        plan.record_addresses[k] = empty_record_address;
        continue;
      }
      reserved.assign(host_runtime_ranges.begin(), host_runtime_ranges.end());
      reserved.insert(reserved.end(), placed.begin(), placed.end());
      const uint32_t address = IPU_TRY(data_region_base_for_tile(allocation_ranges, logical_tile, plan_end,
                                                                 static_cast<uint32_t>(*size), 4, reserved));
      const auto end = ipu_common::add(address, static_cast<uint32_t>(*size));
      if (!end) return fail("static template record address overflow");
      plan.record_addresses[k] = address;
      placed.push_back({address, *end});
    }
  }
  return placed;
}

std::vector<std::string> retained_symbols(const ipu_compiler::LoweredTileProgram& program, bool has_runs,
                                          bool profiling) {
  // A tile calls few distinct kernels many times: gather the operations first, build names once.
  std::vector<std::string_view> operations;
  for (const auto& step : program.steps)
    if (const auto* compute = step.as_compute()) {
      const std::string_view operation = compute->command->specialization().operation;
      if (operations.empty() || operations.back() != operation) operations.push_back(operation);
    }
  std::ranges::sort(operations);
  operations.erase(std::ranges::unique(operations).begin(), operations.end());

  std::vector<std::string> symbols(std::begin(runtime_symbols), std::end(runtime_symbols));
  if (profiling) symbols.insert(symbols.end(), std::begin(profiled_runtime_symbols), std::end(profiled_runtime_symbols));
  if (has_runs) symbols.emplace_back(exchange_compute_run_symbol);
  for (const std::string_view operation : operations) {
    std::string name(kernel_symbol_prefix);
    name += operation;
    symbols.push_back(std::move(name));
  }
  std::ranges::sort(symbols);
  const auto repeats = std::ranges::unique(symbols);
  symbols.erase(repeats.begin(), repeats.end());
  return symbols;
}

Result<TileLinks> link_preliminary(std::span<const std::vector<uint8_t>> objects,
                                   std::span<const std::vector<std::string>> tile_symbols) {
  DistinctLists distinct = distinct_lists(tile_symbols);
  TileLinks links;
  links.images.reserve(distinct.lists.size());
  for (const auto* list : distinct.lists) links.images.push_back(IPU_TRY(link_at(objects, *list, provisional_image_base)));
  links.tile_image = std::move(distinct.tile_list);
  return links;
}

Result<TileLinks> link_final(std::span<const std::vector<uint8_t>> objects,
                             std::span<const std::vector<std::string>> tile_symbols,
                             std::span<const uint32_t> image_bases, const TileLinks& preliminary) {
  const DistinctLists distinct = distinct_lists(tile_symbols);
  TileLinks links;
  links.tile_image.reserve(tile_symbols.size());
  std::map<std::pair<uint32_t, std::size_t>, std::size_t> linked;
  for (std::size_t tile = 0; tile < tile_symbols.size(); ++tile) {
    const std::pair<uint32_t, std::size_t> key{image_bases[tile], distinct.tile_list[tile]};
    auto it = linked.find(key);
    if (it == linked.end()) {
      ipu_elf::LinkedImage image = IPU_TRY(link_at(objects, tile_symbols[tile], image_bases[tile]));
      if (image.bytes.size() != preliminary.images[preliminary.tile_image[tile]].bytes.size())
        return fail("linked image size changed after executable placement");
      it = linked.emplace(key, links.images.size()).first;
      links.images.push_back(std::move(image));
    }
    links.tile_image.push_back(it->second);
  }
  return links;
}

Result<void> check_tensor_overlaps(std::span<const ipu_compiler::Allocation> allocations,
                                   std::span<const TileStaticRanges> tiles) {
  for (const ipu_compiler::Allocation& allocation : allocations) {
    if (allocation.tile >= tiles.size()) return fail("allocation tile exceeds schedule tile count");
    const AddressRange tensor = IPU_TRY(allocation_range(allocation));
    const TileStaticRanges& tile = tiles[allocation.tile];
    const auto program_end = ipu_common::add(tile.program_base, tile.program_length);
    if (!program_end) return fail("generated tile program address overflow");
    const auto image_end = ipu_common::add(tile.image_base, tile.image_length);
    if (!image_end) return fail("linked image address overflow");

    // Name the static range that was hit, so the report points at what the tensor collides with.
    const auto check = [&](AddressRange range) -> Result<void> {
      if (!ranges_overlap(range.start, range.end, tensor.start, tensor.end)) return {};
      return fail(fmt::format("static runtime {:#x}..{:#x} overlaps tensor {} on tile {} at {:#x}..{:#x}", range.start,
                              range.end, allocation.tensor.value, allocation.tile, tensor.start, tensor.end));
    };
    IPU_TRY(check({tile.image_base, *image_end}));
    IPU_TRY(check({tile.program_base, *program_end}));
    IPU_TRY(check({static_plan_base, tile.plan_end}));
    for (const AddressRange& range : tile.host_runtime) IPU_TRY(check(range));
    for (const AddressRange& range : tile.template_records) IPU_TRY(check(range));
  }
  return {};
}

Result<uint32_t> symbol_offset(const ipu_elf::LinkedImage& image, std::string_view name) {
  const auto it = image.symbols.find(std::string(name));
  if (it == image.symbols.end()) return fail(fmt::format("static runtime has no {} symbol", name));
  if (it->second < image.base) return fail(fmt::format("{} precedes the linked image", name));
  return it->second - image.base;
}

Result<void> append_template_record_segments(ipu_package::Application& application,
                                             std::vector<ipu_package::Segment>& segments,
                                             std::span<const StaticTemplatePlan> templates, const SymbolTable& symbols) {
  struct Run {
    uint32_t start = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Run> runs;
  std::vector<uint32_t> words;
  for (const StaticTemplatePlan& plan : templates) {
    const std::size_t records = std::min(plan.records.size(), plan.record_addresses.size());
    for (std::size_t k = 0; k < records; ++k) {
      const StaticTemplateRecord& record = plan.records[k];
      if (record.empty()) continue;
      const uint32_t address = plan.record_addresses[k];
      words.clear();
      for (const StaticTemplateRecordWord& word : record) {
        if (const uint32_t* value = word.as_value()) {
          words.push_back(*value);
          continue;
        }
        const std::string& name = *word.as_symbol();
        const auto it = symbols.find(name);
        if (it == symbols.end()) return fail("static template references missing " + name);
        words.push_back(it->second);
      }
      const std::vector<uint8_t> bytes = words_to_bytes(words);
      if (!runs.empty()) {
        const auto run_end = ipu_common::add<uint64_t>(runs.back().start, runs.back().bytes.size());
        if (run_end && *run_end == address) {
          runs.back().bytes.insert(runs.back().bytes.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      runs.push_back(Run{address, bytes});
    }
  }
  for (Run& run : runs) {
    const uint32_t length = IPU_TRY(narrow<uint32_t>(run.bytes.size()));
    const std::size_t blob = application.add_blob(std::move(run.bytes));
    segments.push_back(ipu_package::Segment{run.start, length, blob, 0, length, template_record_flags});
  }
  return {};
}

Result<std::vector<uint8_t>> patch_support_image(const ipu_elf::LinkedImage& image, const SetziPatchValues& values) {
  const auto worker_base = ipu_common::add(values.worker_sync, worker_sync_area_bytes);
  if (!worker_base) return fail(host_runtime_overflow);
  const uint32_t context_base = uint32_t{values.logical_tile} * 8;
  const uint32_t seed_base = (uint32_t{values.physical_tile} + 1) * 8;

  struct Site {
    std::string_view name;
    uint32_t value;
  };
  std::vector<Site> sites = {{program_address_site, values.program_base},
                             {worker_sync_context_site, context_base},
                             {worker_base_site, *worker_base},
                             {prng_seed_site, seed_base}};
  if (values.profiling) {
    sites.push_back({sample_worker_base_site, *worker_base});
    sites.push_back({sample_next_worker_base_site, *worker_base});
  }
  sites.push_back({completion_address_site, values.completion});

  // Every site must exist before any is patched.
  std::vector<uint32_t> offsets;
  offsets.reserve(sites.size());
  for (const Site& site : sites) offsets.push_back(IPU_TRY(symbol_offset(image, site.name)));

  std::vector<uint8_t> bytes = image.bytes;
  for (std::size_t k = 0; k < sites.size(); ++k) IPU_TRY(patch_setzi_immediate(bytes, offsets[k], sites[k].value));
  return bytes;
}

}  // namespace ipu_runtime
