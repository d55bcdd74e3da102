#pragma once
// The control program of one tile, generated from the tile's plans and profile at a given base with
// the addresses of a given symbol table.

#include <cstdint>

#include "ipu_runtime/error.hpp"
#include "lib/host_layout/host_plans.hpp"
#include "lib/packaging/tile_plan.hpp"
#include "static_codegen/control_program.hpp"

namespace ipu_runtime {

// The tile's host phases as the runs its program calls, formed from the phases the tile takes part in
// (a few dozen of tens of thousands at the default shape): each maximal run of them, never across
// inputs and outputs, and between them the runs of the idle plan.
HostRuns tile_host_runs(const TileHostPlans& plans, const HostPhases& phases);

// `profile` is null without profiling.
Result<TileCode> generate_program(const TilePlan& tile, const HostPhases& phases, const ProfileCode* profile,
                                  const SymbolTable& symbols, uint32_t generated_base);

}  // namespace ipu_runtime
