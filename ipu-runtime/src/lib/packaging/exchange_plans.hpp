#pragma once
// Each tile's exchange plan region from 0x58000: every distinct exchange plan of the tile stored once,
// then the tables of its exchange-compute runs. Every exchange step gets the address of its plan.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/lowering.hpp"
#include "ipu_runtime/error.hpp"
#include "lib/tile_memory/addresses.hpp"
#include "static_codegen/runs.hpp"
#include "static_codegen/templates.hpp"

namespace ipu_runtime {

struct ExchangePlanRow {
  uint32_t address = 0;
  std::vector<uint32_t> words;
  friend bool operator==(const ExchangePlanRow&, const ExchangePlanRow&) = default;
};

struct TileExchangePlans {
  std::vector<uint32_t> addresses;  // one per Exchange step, in step order
  std::vector<ExchangePlanRow> rows;  // distinct plans in order of first use, ascending addresses
  std::vector<ExchangeComputeRun> compute_runs;
  std::vector<StaticTemplatePlan> templates;  // record addresses provisional
  uint32_t end = tile_memory::static_plans;          // exclusive end of the region
};

// The plan region of one program. `exchange_count` (Exchange steps per program) only sizes the lists.
// Runs are planned only without profiling and without template regions.
Result<TileExchangePlans> layout_exchange_plans(const ipu_compiler::LoweredTileProgram& program,
                                                std::size_t exchange_count,
                                                std::span<const StaticTemplateRegion> template_regions,
                                                bool profiling);

// Every program's region, in program order; logs the smallest and largest region end.
Result<std::vector<TileExchangePlans>> layout_exchange_plan_regions(
    std::span<const ipu_compiler::LoweredTileProgram> programs, std::size_t exchange_count,
    std::span<const StaticTemplateRegion> template_regions, bool profiling);

}  // namespace ipu_runtime
