#pragma once
// The control program of one tile, generated from the tile's plans and profile at a given base with
// the addresses of a given symbol table; both link passes generate every program through it.

#include <cstdint>
#include <vector>

#include "ipu_runtime/error.hpp"
#include "lib/host_layout/host_plans.hpp"
#include "lib/packaging/tile_plan.hpp"
#include "static_codegen/control_program.hpp"

namespace ipu_runtime {

// A tile's host code lists every host phase (tens of thousands at the default shape) and takes part
// in few of them, so the two phase lists are kept across tiles and only the entries a tile sets are
// written and reset again. The generator reads an inactive phase's address only where a run of
// inactive phases starts, so only there is the idle plan's address stored; the words are those of
// fully filled lists.
class ProgramEmitter {
 public:
  explicit ProgramEmitter(const HostPhases& phases);

  // `profile` is null without profiling.
  Result<std::vector<uint8_t>> emit(const TilePlan& tile, const ProfileCode* profile, const SymbolTable& symbols,
                                    uint32_t generated_base);

 private:
  HostPhaseCall& call(uint32_t phase);
  void set(uint32_t phase, HostPhaseCall value);
  void set_host_phases(const TileHostPlans& plans);

  const HostPhases& phases_;
  HostCode host_;
  std::vector<uint32_t> touched_;  // phases whose entry differs from the default
};

}  // namespace ipu_runtime
