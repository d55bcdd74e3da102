/*
 * Gives each template record a 4-byte-aligned address in free tile memory, clear of the host
 * runtime ranges and of the records already placed. Later it turns the records into package
 * segments. Symbol words are resolved through the symbol table, and records whose addresses follow
 * on are merged into one blob. place_template_records fills the record_addresses that
 * append_template_record_segments reads, so it has to run first.
 */
#include "lib/packaging/template_records.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "lib/tile_memory/placement.hpp"

namespace ipu_runtime {

namespace {

// Address given to template records without words; they take no memory.
constexpr uint32_t empty_record_address = tile_memory::base;
// Segment flags of template records.
constexpr uint32_t template_record_flags = 1;

}  // namespace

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
      // The size is in bytes; a record whose bytes exceed 32 bits fails instead of wrapping.
      const auto size = ipu_common::mul<uint64_t>(plan.records[k].size(), 4);
      if (!size || *size > UINT32_MAX) return fail("static template record size overflow");
      // Empty records share the placeholder address and reserve nothing.
      if (*size == 0) {
        plan.record_addresses[k] = empty_record_address;
        continue;
      }
      // The reserved list is rebuilt for each record from the runtime ranges plus every record
      // placed so far, so no two placed records overlap.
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

Result<void> append_template_record_segments(ipu_package::Application& application,
                                             std::vector<ipu_package::Segment>& segments,
                                             std::span<const StaticTemplatePlan> templates,
                                             const SymbolTable& symbols) {
  struct Run {
    uint32_t start = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Run> runs;
  std::vector<uint32_t> words;
  for (const StaticTemplatePlan& plan : templates) {
    // Uses the same bound as placement, so only records that have an address slot are emitted.
    const std::size_t records = std::min(plan.records.size(), plan.record_addresses.size());
    for (std::size_t k = 0; k < records; ++k) {
      const StaticTemplateRecord& record = plan.records[k];
      // Empty records emit nothing, which matches their placeholder address.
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
      // Only the last run is checked. A record at 0x1008 joins a run from 0x1000 holding 8 bytes,
      // while one at 0x1010 starts a new run, so merging depends on the order of templates and
      // records.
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
    // Each run becomes its own blob and a single segment starting at the run's first record
    // address.
    const uint32_t length = IPU_TRY(narrow<uint32_t>(run.bytes.size()));
    const std::size_t blob = application.add_blob(std::move(run.bytes));
    segments.push_back(ipu_package::Segment{run.start, length, blob, 0, length, template_record_flags});
  }
  return {};
}

}  // namespace ipu_runtime
