// What packaging logs on the way: the planned host transfers, the packed host runtime of logical tile
// 0, the ends of the packed host plans, the largest template record set, the breakdown of the largest
// program and the summary of the finished package.

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu_common/log.hpp"
#include "ipu_common/text.hpp"
#include "lib/packaging/packager.hpp"

namespace ipu_runtime {

namespace {

using ipu_common::hex;
using namespace ipu_common::log;

constexpr const char* log_target = "ipu_runtime";

// An absent value gives a field with only its name set, so the log entry still names the key.
Field optional_hex(std::string_view name, std::optional<uint32_t> value) {
  if (!value) {
    Field absent;
    absent.name = name;
    return absent;
  }
  return display_field(name, hex(*value));
}

// Counts each range as end minus start, so ranges that overlap are counted twice.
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

// record.size() counts words, not bytes; callers multiply by 4 where they log bytes.
uint64_t record_words(const StaticTemplatePlan& plan) {
  uint64_t words = 0;
  for (const StaticTemplateRecord& record : plan.records) words += record.size();
  return words;
}

// Over each pair of consecutive records, the positions whose words differ (a missing word differs).
uint64_t adjacent_changed_words(const StaticTemplatePlan& plan) {
  uint64_t changed = 0;
  for (std::size_t k = 1; k < plan.records.size(); ++k) {
    const StaticTemplateRecord& before = plan.records[k - 1];
    const StaticTemplateRecord& after = plan.records[k];
    const std::size_t common = std::min(before.size(), after.size());
    for (std::size_t w = 0; w < common; ++w) changed += before[w] != after[w];
    // Words that only the longer record has count as changed, so [1, 2, 3] followed by [1, 5] adds
    // 1 + 1 = 2.
    changed += std::max(before.size(), after.size()) - common;
  }
  return changed;
}

// Splits the program length into the step code the generator sizes (exchange, compute and fused
// runs) and a remainder that is logged as host and control code.
void log_program_breakdown(const TilePlan& tile) {
  const TileExchangePlans& exchange = tile.exchange;
  const uint64_t generated = tile.program_length;
  const StepCodeSize size = static_codegen::step_code_size(*tile.program, exchange.compute_runs);
  // The remainder is clamped at zero when the step-size estimate exceeds the program length.
  const uint64_t steps = size.exchange + size.compute + size.fused_run;
  IPU_LOG(Level::Info, log_target, "largest generated tile program breakdown",
          field("logical_tile", tile.logical_tile()), field("generated_bytes", generated),
          field("generated_exchange_bytes", size.exchange), field("generated_compute_bytes", size.compute),
          field("generated_unrolled_compute_calls", size.compute_calls),
          field("generated_fused_compute_calls", size.fused_compute_calls),
          field("generated_compute_argument_words", size.compute_argument_words),
          field("generated_fused_run_bytes", size.fused_run),
          field("generated_fused_runs", exchange.compute_runs.size()),
          field("generated_host_and_control_bytes", generated > steps ? generated - steps : 0),
          field("support_image_bytes", tile.image_length),
          field("exchange_plan_bytes", uint64_t{exchange.end - tile_memory::static_plans}),
          field("host_plan_and_state_bytes", range_bytes(tile.runtime.ranges)));
}

// Used in place of the breakdown when the tile has templates; it sums record counts and record
// words over all of the tile's templates.
void log_program_templates(const TilePlan& tile) {
  uint64_t instances = 0;
  uint64_t words = 0;
  std::vector<std::string> names;
  for (const StaticTemplatePlan& plan : tile.exchange.templates) {
    names.push_back(plan.name);
    instances += plan.records.size();
    words += record_words(plan);
  }
  const std::string quoted_names = ipu_common::debug_list(
      names, [](std::string& out, const std::string& name) { out += ipu_common::debug_string(name); });
  IPU_LOG(Level::Info, log_target, "largest generated tile program uses static templates",
          field("logical_tile", tile.logical_tile()), field("generated_bytes", uint64_t{tile.program_length}),
          debug_field("template_names", quoted_names),
          field("template_instances", instances), field("template_record_bytes", 4 * words),
          field("support_image_bytes", tile.image_length),
          field("exchange_plan_bytes", uint64_t{tile.exchange.end - tile_memory::static_plans}),
          field("host_plan_and_state_bytes", range_bytes(tile.runtime.ranges)));
}

}  // namespace

// The tile that issues the transfer request is passed in separately, because the transfer itself
// only carries its physical tile.
void Packager::report_host_transfer(std::size_t index, const StaticHostTransfer& transfer, uint32_t xreq_tile) const {
  IPU_LOG(Level::Debug, log_target, "planned static host transfer", field("index", index),
          display_field("direction", std::string(host_direction_name(transfer.direction))),
          field("physical_tile", transfer.physical_tile), field("xreq_physical_tile", xreq_tile),
          display_field("tile_address", hex(transfer.tile_address)),
          display_field("host_offset", hex(transfer.host_offset)), field("bytes", transfer.bytes),
          optional_hex("copy_destination", transfer.copy_destination));
}

void Packager::report_host_runtime(const TilePlan& tile) const {
  const TileHostPlans& plans = tile.host;
  // first_plan needs only some phase to exist, but the first packet and run table need an active
  // phase. The first packet also needs that phase to have a packet copy.
  const TileHostPhase* first = plans.active.empty() ? nullptr : &plans.active.front();
  IPU_LOG(Level::Info, log_target, "packed segmented host runtime",
          debug_field("ranges", debug_ranges(tile.runtime.ranges)),
          optional_hex("first_plan", phases_.count() != 0 ? std::optional(plans.address(0)) : std::nullopt),
          optional_hex("first_packet",
                       first && first->packet_copy ? std::optional(first->packet_copy->source) : std::nullopt),
          optional_hex("first_run_table", first ? first->run_table : std::nullopt),
          display_field("run_state", hex(plans.run_state)), display_field("worker_sync", hex(tile.runtime.worker_sync)),
          display_field("completion", hex(tile.runtime.completion)));
}

void Packager::report_host_plan_ends() const {
  // Skips the scan over every tile when debug logging is off.
  if (!enabled(Level::Debug, log_target)) return;
  // With no tiles, both ends are reported as static_plans; otherwise the first tile's end replaces
  // both starting values.
  uint32_t minimum = tile_memory::static_plans;
  uint32_t maximum = tile_memory::static_plans;
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const uint32_t end = tiles_[i].host.end;
    minimum = i == 0 ? end : std::min(minimum, end);
    maximum = i == 0 ? end : std::max(maximum, end);
  }
  IPU_LOG(Level::Debug, log_target, "packed host exchange plans", display_field("minimum_end", hex(minimum)),
          display_field("maximum_end", hex(maximum)));
}

// The template with the most record words, the last one on a tie.
void Packager::report_largest_template() const {
  const StaticTemplatePlan* largest = nullptr;
  uint16_t largest_tile = 0;
  uint64_t largest_words = 0;
  for (const TilePlan& tile : tiles_)
    for (const StaticTemplatePlan& plan : tile.exchange.templates) {
      const uint64_t words = record_words(plan);
      // The null check lets the first template win even with zero words, and >= lets a later
      // template with equal words replace it.
      if (largest == nullptr || words >= largest_words) {
        largest = &plan;
        largest_tile = tile.logical_tile();
        largest_words = words;
      }
    }
  // No tile has any template, so there is nothing to log.
  if (largest == nullptr) return;
  IPU_LOG(Level::Info, log_target, "largest static template record set", field("logical_tile", largest_tile),
          display_field("template", largest->name), field("instances", largest->records.size()),
          field("record_words", largest_words), field("adjacent_changed_words", adjacent_changed_words(*largest)));
}

// The tile with the largest preliminary program, the last one on a tie.
void Packager::report_largest_program() const {
  if (tiles_.empty()) return;
  const TilePlan* largest = &tiles_.front();
  for (const TilePlan& tile : tiles_)
    if (tile.program_length >= largest->program_length) largest = &tile;
  // Tiles with templates log template totals instead of the step breakdown.
  if (largest->exchange.templates.empty())
    log_program_breakdown(*largest);
  else
    log_program_templates(*largest);
}

void Packager::report_package() const {
  // Skips the whole scan when info logging is off.
  if (!enabled(Level::Info, log_target)) return;
  uint32_t max_program_bytes = 0;
  // Starts with a single 0 so minmax always has an element when there are no tiles. The 0 is
  // removed as soon as any tile exists, so it never mixes with real bases.
  std::vector<uint32_t> image_bases{0};
  std::vector<uint32_t> program_bases{0};
  if (!tiles_.empty()) {
    image_bases.clear();
    program_bases.clear();
  }
  for (const TilePlan& tile : tiles_) {
    max_program_bytes = std::max(max_program_bytes, tile.program_length);
    image_bases.push_back(tile.bases.image_base);
    program_bases.push_back(tile.bases.program_base);
  }
  const auto [min_image, max_image] = std::ranges::minmax(image_bases);
  const auto [min_program, max_program] = std::ranges::minmax(program_bases);
  // The host output count includes those the additions bring; distinct_image_bases is the number
  // of final images, not a count of the bases gathered here.
  IPU_LOG(Level::Info, log_target, "packaged static executable graph", field("tiles", application_.tiles.size()),
          field("exchange_launches", exchange_count_), field("host_inputs", in_.graph.host_inputs.size()),
          field("host_outputs", in_.graph.host_outputs.size() + in_.added.host_outputs.size()),
          field("max_program_bytes", max_program_bytes), field("distinct_image_bases", final_.images.size()),
          display_field("minimum_image_base", hex(min_image)), display_field("maximum_image_base", hex(max_image)),
          display_field("minimum_program_base", hex(min_program)),
          display_field("maximum_program_base", hex(max_program)));
}

}  // namespace ipu_runtime
