#include "lib/packaging/exchange_plans.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_common/log.hpp"
#include "ipu_exchange/instructions.hpp"
#include "ipu_exchange/rows.hpp"
#include "lib/tile_memory/addresses.hpp"

namespace ipu_runtime {

namespace {

// Words up to and including the first return word (br m10); all of them when there is none.
std::span<const uint32_t> prepared(std::span<const uint32_t> row) {
  const auto it = std::ranges::find(row, ipu_exchange::return_word);
  return it == row.end() ? row : row.first(static_cast<std::size_t>(it - row.begin()) + 1);
}

uint64_t hash_words(std::span<const uint32_t> words) {
  uint64_t h = 0xCBF29CE484222325ull ^ words.size();
  for (uint32_t w : words) h = (h ^ w) * 0x100000001B3ull;
  return h ^ (h >> 29);
}

// The tile's distinct plans by their words: open addressing over positions in its rows, so that a
// lookup is a hash and mostly one comparison, and nothing but the row is allocated per plan.
class PlanIndex {
 public:
  explicit PlanIndex(const std::vector<ExchangePlanRow>& rows) : rows_(rows), slots_(64, 0) {}

  // The row with these words, or none; `add` then files the row appended for them.
  std::optional<std::size_t> find(std::span<const uint32_t> words) {
    for (slot_ = hash_words(words) & mask(); slots_[slot_] != 0; slot_ = (slot_ + 1) & mask())
      if (std::ranges::equal(rows_[slots_[slot_] - 1].words, words)) return slots_[slot_] - 1;
    return std::nullopt;
  }

  void add(std::size_t row) {
    slots_[slot_] = row + 1;
    if (2 * rows_.size() > slots_.size()) grow();
  }

 private:
  std::size_t mask() const { return slots_.size() - 1; }

  void grow() {
    slots_.assign(2 * slots_.size(), 0);
    for (std::size_t row = 0; row < rows_.size(); ++row) {
      std::size_t slot = hash_words(rows_[row].words) & mask();
      while (slots_[slot] != 0) slot = (slot + 1) & mask();
      slots_[slot] = row + 1;
    }
  }

  const std::vector<ExchangePlanRow>& rows_;
  std::vector<std::size_t> slots_;  // a row's position + 1; 0 is free
  std::size_t slot_ = 0;
};

// One Exchange step's row as the layout reads it.
struct StepRow {
  uint64_t phase = 0;
  std::span<const uint32_t> words;
};

// Every tile's rows lie apart in memory. They are gathered first in a loop that does little else, so
// that their loads overlap instead of each being waited for in the layout's own loop.
void gather_rows(const ipu_compiler::LoweredTileProgram& program, std::vector<StepRow>& rows) {
  rows.clear();
  for (const auto& step : program.steps)
    if (const auto* exchange = step.as_exchange()) {
      std::span<const uint32_t> words;
      if (exchange->row) words = *exchange->row;
      __builtin_prefetch(words.data());
      rows.push_back({exchange->phase, words});
    }
}

bool in_template_region(uint64_t phase, std::span<const StaticTemplateRegion> regions) {
  for (const StaticTemplateRegion& region : regions)
    for (const PhaseRange& range : region.phase_instances)
      if (phase >= range.start && phase < range.end) return true;
  return false;
}

// The plan's address: the row's of equal words, or a new row at the cursor.
Result<uint32_t> place_plan(TileExchangePlans& plans, PlanIndex& index, std::span<const uint32_t> words,
                            uint32_t& cursor) {
  if (const auto found = index.find(words)) return plans.rows[*found].address;
  // Rounding up must not wrap a cursor at the top of the address range to a low address.
  const uint32_t address = IPU_TRY(align_up(cursor, 8, "exchange plan address overflow"));
  const uint32_t count = IPU_TRY(narrow<uint32_t>(words.size()));
  const auto size = ipu_common::mul<uint32_t>(count, 4);
  const auto end = size ? ipu_common::add<uint32_t>(address, *size) : std::nullopt;
  if (!end) return fail("exchange plan address overflow");
  cursor = *end;
  plans.rows.push_back({address, std::vector<uint32_t>(words.begin(), words.end())});
  index.add(plans.rows.size() - 1);
  return address;
}

Result<StaticPlanPatch> plan_patch(uint32_t address, std::size_t index, uint32_t instruction) {
  const uint32_t word = IPU_TRY(narrow<uint32_t>(index));
  const auto offset = ipu_common::mul<uint32_t>(word, 4);
  const auto word_address = offset ? ipu_common::add<uint32_t>(address, *offset) : std::nullopt;
  if (!word_address) return fail("exchange plan patch address overflow");
  return StaticPlanPatch{*word_address, IPU_TRY(narrow<uint16_t>(index)), instruction};
}

}  // namespace

Result<TileExchangePlans> layout_exchange_plans(const ipu_compiler::LoweredTileProgram& program,
                                                std::size_t exchange_count,
                                                std::span<const StaticTemplateRegion> template_regions,
                                                bool profiling) {
  TileExchangePlans plans;
  plans.addresses.reserve(exchange_count);
  // With template regions, one entry per Exchange step, so that a patch stays with the step it was
  // made for; without, no step has one.
  std::vector<std::optional<StaticPlanPatch>> patches;
  if (!template_regions.empty()) patches.reserve(exchange_count);
  PlanIndex index(plans.rows);
  std::vector<StepRow> rows;
  rows.reserve(exchange_count);
  gather_rows(program, rows);
  std::vector<uint32_t> scratch;
  uint32_t cursor = tile_memory::static_plans;

  for (const StepRow& row : rows) {
    if (template_regions.empty() || !in_template_region(row.phase, template_regions)) {
      plans.addresses.push_back(IPU_TRY(place_plan(plans, index, prepared(row.words), cursor)));
      if (!template_regions.empty()) patches.emplace_back();
      continue;
    }
    // Only a send word the plan keeps is cleared: a patch of a word past the return would land in
    // whatever follows the plan.
    const std::span<const uint32_t> words = prepared(row.words);
    scratch.assign(words.begin(), words.end());
    const auto sender = ipu_exchange::normalize_sender_instruction(scratch);
    const uint32_t address = IPU_TRY(place_plan(plans, index, scratch, cursor));
    plans.addresses.push_back(address);
    if (sender)
      patches.emplace_back(IPU_TRY(plan_patch(address, sender->first, sender->second)));
    else
      patches.emplace_back();
  }

  const bool runs_enabled = !profiling && template_regions.empty();
  auto runs = IPU_TRY(plan_exchange_compute_runs(program, plans.addresses, cursor, runs_enabled));
  plans.compute_runs = std::move(runs.runs);
  plans.end = runs.cursor;

  auto templates = IPU_TRY(plan_static_templates(program, plans.addresses, patches, template_regions, 0));
  plans.templates = std::move(templates.plans);
  return plans;
}

Result<std::vector<TileExchangePlans>> layout_exchange_plan_regions(
    std::span<const ipu_compiler::LoweredTileProgram> programs, std::size_t exchange_count,
    std::span<const StaticTemplateRegion> template_regions, bool profiling) {
  std::vector<TileExchangePlans> regions;
  regions.reserve(programs.size());
  uint32_t minimum = tile_memory::static_plans;
  uint32_t maximum = tile_memory::static_plans;
  for (const auto& program : programs) {
    regions.push_back(IPU_TRY(layout_exchange_plans(program, exchange_count, template_regions, profiling)));
    const uint32_t end = regions.back().end;
    minimum = regions.size() == 1 ? end : std::min(minimum, end);
    maximum = regions.size() == 1 ? end : std::max(maximum, end);
  }
  using namespace ipu_common::log;
  IPU_LOG(Level::Debug, "ipu_runtime", "deduplicated device exchange plans",
          display_field("minimum_plan_end", fmt::format("{:#x}", minimum)),
          display_field("maximum_plan_end", fmt::format("{:#x}", maximum)));
  return regions;
}

}  // namespace ipu_runtime
