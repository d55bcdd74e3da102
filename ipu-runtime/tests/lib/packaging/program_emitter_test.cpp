/*
 * Checks how tile_host_runs splits one tile's host phases into runs. Input phases are numbered
 * first and output phases follow, so with six inputs and three outputs the inputs are 0..5 and the
 * outputs 6..8. Neighbouring phases the tile takes part in form one active run, which carries its
 * first phase's plan address and run table. Each gap becomes an idle run at the tile's idle
 * address. The helpers build the phases, the tile plans and the expected runs from the same
 * formulas, so any mismatch comes from tile_host_runs itself.
 */
#include "lib/packaging/program_emitter.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ipu_runtime::HostDirection;
using ipu_runtime::HostPhaseRun;
using ipu_runtime::HostPhases;
using ipu_runtime::StaticHostLayout;
using ipu_runtime::StaticHostTransfer;
using ipu_runtime::TileHostPhase;
using ipu_runtime::TileHostPlans;
using Runs = std::vector<HostPhaseRun>;

// Idle plan address that plans() stores and idle_run() expects, so every idle run is checked
// against the address the tile actually gave.
constexpr uint32_t idle = 0x5A000;

// Only the number of phases of each direction matters here.
HostPhases phases(std::size_t inputs, std::size_t outputs) {
  StaticHostLayout layout;
  // All transfers are alike, because tile_host_runs only sees how many input and output phases the
  // layout yields.
  layout.inputs.assign(inputs, StaticHostTransfer{HostDirection::ToTile, 4, 0x50200, 64, 64, std::nullopt});
  layout.outputs.assign(outputs, StaticHostTransfer{HostDirection::ToHost, 4, 0xA0000, 64, 64, std::nullopt});
  return HostPhases::build(layout).value();
}

// A tile that takes part in `active` phases; a run of them has its table at its first phase.
TileHostPlans plans(std::vector<std::pair<uint32_t, std::optional<uint32_t>>> active) {
  TileHostPlans plans;
  plans.idle_address = idle;
  plans.run_state = 0x5B000;
  // Each phase gets its own plan address, 16 bytes apart, so a run that carried a later phase's
  // address would fail: phase 3 gets 0x5C030.
  for (const auto& [phase, table] : active) plans.active.push_back({phase, 0x5C000 + 16 * phase, std::nullopt, table});
  return plans;
}

// An idle run covers `count` phases, is not active, points at the idle plan and has no run table.
HostPhaseRun idle_run(std::size_t count) { return {count, false, idle, std::nullopt}; }
// An active run's address is recomputed from its first phase: active_run(2, 0, 0x5D000) covers
// phases 0 and 1 at 0x5C000 with phase 0's table, and phase 1's empty table is not consulted.
HostPhaseRun active_run(std::size_t count, uint32_t first, uint32_t table) {
  return {count, true, 0x5C000 + 16 * first, table};
}

}  // namespace

TEST(TileHostRuns, RunsOfTheTilesPhasesWithIdleRunsBetween) {
  // In the second case phases 5 and 6 are both active but sit on either side of the input/output
  // boundary, so they end up as two runs, one in each list.
  struct Case {
    std::string name;
    HostPhases phases;
    TileHostPlans plans;
    Runs inputs;
    Runs outputs;
  };
  // Inputs are phases 0..5, outputs 6..8.
  const Case cases[] = {
      {"no phase of the tile's", phases(6, 3), plans({}), {idle_run(6)}, {idle_run(3)}},
      {"runs, and none across inputs and outputs", phases(6, 3),
       plans({{0, 0x5D000}, {1, std::nullopt}, {3, 0x5D020}, {5, 0x5D040}, {6, 0x5D060}, {8, 0x5D080}}),
       {active_run(2, 0, 0x5D000), idle_run(1), active_run(1, 3, 0x5D020), idle_run(1), active_run(1, 5, 0x5D040)},
       {active_run(1, 6, 0x5D060), idle_run(1), active_run(1, 8, 0x5D080)}},
      {"every phase", phases(2, 1), plans({{0, 0x5D000}, {1, std::nullopt}, {2, 0x5D020}}),
       {active_run(2, 0, 0x5D000)}, {active_run(1, 2, 0x5D020)}},
      {"idle before and after", phases(5, 0), plans({{2, 0x5D000}, {3, std::nullopt}}),
       {idle_run(2), active_run(2, 2, 0x5D000), idle_run(1)}, {}},
      {"outputs only", phases(0, 2), plans({{1, 0x5D000}}), {}, {idle_run(1), active_run(1, 1, 0x5D000)}},
      {"no host phases", phases(0, 0), plans({}), {}, {}},
  };
  for (const Case& c : cases) {
    const ipu_runtime::HostRuns runs = ipu_runtime::tile_host_runs(c.plans, c.phases);
    EXPECT_EQ(runs.inputs, c.inputs) << c.name;
    EXPECT_EQ(runs.outputs, c.outputs) << c.name;
    // The tile's run state is passed through unchanged whatever the phases are.
    EXPECT_EQ(runs.run_state, 0x5B000u) << c.name;
  }
}
