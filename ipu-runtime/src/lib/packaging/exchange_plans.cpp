#include "lib/packaging/exchange_plans.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/expected.hpp"
#include "ipu_common/log.hpp"
#include "ipu_exchange/instructions.hpp"
#include "ipu_exchange/rows.hpp"
#include "lib/tile_memory/addresses.hpp"

namespace ipu_runtime {

namespace {

// Looks plans up by their words; the set holds indices into the tile's rows.
struct PlanHash {
  using is_transparent = void;
  const std::vector<ExchangePlanRow>* rows;
  std::size_t operator()(std::span<const uint32_t> words) const {
    uint64_t h = 0xCBF29CE484222325ull ^ words.size();
    for (uint32_t w : words) h = (h ^ w) * 0x100000001B3ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  std::size_t operator()(std::size_t row) const { return (*this)(std::span<const uint32_t>((*rows)[row].words)); }
};

struct PlanEqual {
  using is_transparent = void;
  const std::vector<ExchangePlanRow>* rows;
  std::span<const uint32_t> words(std::size_t row) const { return (*rows)[row].words; }
  static std::span<const uint32_t> words(std::span<const uint32_t> w) { return w; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::ranges::equal(words(a), words(b));
  }
};

// Words up to and including the first return word (br m10); all of them when there is none.
std::size_t prepared_length(std::span<const uint32_t> row) {
  const auto it = std::ranges::find(row, ipu_exchange::return_word);
  return it == row.end() ? row.size() : static_cast<std::size_t>(it - row.begin()) + 1;
}

bool in_template_region(uint64_t phase, std::span<const StaticTemplateRegion> regions) {
  for (const StaticTemplateRegion& region : regions)
    for (const PhaseRange& range : region.phase_instances)
      if (phase >= range.start && phase < range.end) return true;
  return false;
}

}  // namespace

Result<TileExchangePlans> layout_exchange_plans(const ipu_compiler::LoweredTileProgram& program,
                                                std::size_t exchange_count,
                                                std::span<const StaticTemplateRegion> template_regions,
                                                bool profiling) {
  TileExchangePlans plans;
  plans.addresses.reserve(exchange_count);
  // One entry per Exchange step, so that a patch stays with the step it was made for.
  std::vector<std::optional<StaticPlanPatch>> patches;
  patches.reserve(exchange_count);
  std::unordered_set<std::size_t, PlanHash, PlanEqual> lookup(16, PlanHash{&plans.rows}, PlanEqual{&plans.rows});
  std::vector<uint32_t> scratch;
  uint32_t cursor = tile_memory::static_plans;

  for (const auto& step : program.steps) {
    const auto* exchange = step.as_exchange();
    if (exchange == nullptr) continue;
    std::span<const uint32_t> row;
    if (exchange->row) row = *exchange->row;
    std::span<const uint32_t> words = row.first(prepared_length(row));

    std::optional<std::pair<std::size_t, uint32_t>> sender;
    if (in_template_region(exchange->phase, template_regions)) {
      // Only a send word the plan keeps is cleared: a patch of a word past the return would land in
      // whatever follows the plan.
      scratch.assign(words.begin(), words.end());
      sender = ipu_exchange::normalize_sender_instruction(scratch);
      words = scratch;
    }

    uint32_t address = 0;
    if (const auto found = lookup.find(words); found != lookup.end()) {
      address = plans.rows[*found].address;
    } else {
      // Rounding up must not wrap a cursor at the top of the address range to a low address.
      address = IPU_TRY(align_up(cursor, 8, "exchange plan address overflow"));
      const uint32_t count = IPU_TRY(narrow<uint32_t>(words.size()));
      const auto size = ipu_common::mul<uint32_t>(count, 4);
      const auto end = size ? ipu_common::add<uint32_t>(address, *size) : std::nullopt;
      if (!end) return fail("exchange plan address overflow");
      cursor = *end;
      plans.rows.push_back({address, std::vector<uint32_t>(words.begin(), words.end())});
      lookup.insert(plans.rows.size() - 1);
    }
    plans.addresses.push_back(address);

    if (!sender) {
      patches.emplace_back();
      continue;
    }
    const uint32_t index = IPU_TRY(narrow<uint32_t>(sender->first));
    const auto offset = ipu_common::mul<uint32_t>(index, 4);
    const auto word_address = offset ? ipu_common::add<uint32_t>(address, *offset) : std::nullopt;
    if (!word_address) return fail("exchange plan patch address overflow");
    const uint16_t word_offset = IPU_TRY(narrow<uint16_t>(sender->first));
    patches.emplace_back(StaticPlanPatch{*word_address, word_offset, sender->second});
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
