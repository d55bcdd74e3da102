/*
 * Splits a tile's active host phases at the boundary between input and output phases. It turns
 * each side into alternating idle and active runs. generate_program hands these runs, with the
 * tile's exchange plans and profile code, to the static code generator. The active phases must be
 * sorted ascending by phase number, because both the lower_bound split and the run grouping rely
 * on that order.
 */
#include "lib/packaging/program_emitter.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace ipu_runtime {

namespace {

// The runs of the phases [first, end), given the tile's active phases among them in ascending order.
std::vector<HostPhaseRun> group_runs(std::span<const TileHostPhase> active, uint32_t first, uint32_t end,
                                     uint32_t idle_address) {
  std::vector<HostPhaseRun> runs;
  uint32_t next = first;  // the first phase not yet in a run
  for (std::size_t i = 0; i < active.size();) {
    const uint32_t start = active[i].phase;
    std::size_t j = i + 1;
    while (j < active.size() && active[j].phase == active[j - 1].phase + 1) ++j;
    // An idle gap before an active run points at the idle plan and has no run table. For example,
    // active phases 3, 4 and 7 with first 0 and end 10 give idle 3, active 2, idle 2, active 1 and
    // then idle 2.
    if (start > next) runs.push_back({start - next, false, idle_address, std::nullopt});
    runs.push_back({j - i, true, active[i].address, active[i].run_table});
    // The run's address and run table are those of its first phase.
    next = start + static_cast<uint32_t>(j - i);
    i = j;
  }
  if (end > next) runs.push_back({end - next, false, idle_address, std::nullopt});
  return runs;
}

}  // namespace

HostRuns tile_host_runs(const TileHostPlans& plans, const HostPhases& phases) {
  const std::span<const TileHostPhase> active = plans.active;
  // lower_bound on the phase number finds the first active phase at or after input_count, so no
  // run ever spans inputs and outputs.
  const auto outputs = std::ranges::lower_bound(active, phases.input_count(), {}, &TileHostPhase::phase);
  const auto split = static_cast<std::size_t>(outputs - active.begin());
  return HostRuns{group_runs(active.first(split), 0, phases.input_count(), plans.idle_address),
                  group_runs(active.subspan(split), phases.input_count(), phases.count(), plans.idle_address),
                  plans.run_state};
}

Result<TileCode> generate_program(const TilePlan& tile, const HostPhases& phases, const ProfileCode* profile,
                                  const SymbolTable& symbols, uint32_t generated_base) {
  const TileExchangePlans& exchange = tile.exchange;
  return static_codegen::generate(*tile.program, symbols, exchange.addresses, exchange.compute_runs,
                                  exchange.templates, tile_host_runs(tile.host, phases), profile, generated_base);
}

}  // namespace ipu_runtime
