#pragma once
// Which records of a phase (commands of a compute phase, sends or receives of an exchange phase)
// belong to one tile. Built once per schedule, so that per-tile work reads only the tile's own
// records instead of scanning every phase for every tile.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu_compiler/schedule.hpp"

namespace ipu_runtime::profiling {

class PhaseTileIndex {
 public:
  // Positions of the phase's records on `tile`, ascending (the phase's own order).
  std::span<const uint32_t> find(uint64_t phase, uint16_t tile) const;

  // Commands of every compute phase by their `tile`.
  static PhaseTileIndex commands(const ipu_compiler::Schedule& schedule);
  // Transfers of every exchange phase by their `source_tile`.
  static PhaseTileIndex sends(const ipu_compiler::Schedule& schedule);
  // Transfers of every exchange phase by their `destination_tile`.
  static PhaseTileIndex receives(const ipu_compiler::Schedule& schedule);

 private:
  template <class TileOf>
  static PhaseTileIndex build(const ipu_compiler::Schedule& schedule, TileOf&& tile_of);

  // Phase p's tiles are tiles_[phase_starts_[p], phase_starts_[p + 1]), ascending; tile entry k owns
  // positions_[starts_[k], starts_[k + 1]).
  std::vector<std::size_t> phase_starts_;
  std::vector<uint16_t> tiles_;
  std::vector<std::size_t> starts_;
  std::vector<uint32_t> positions_;
};

}  // namespace ipu_runtime::profiling
