#pragma once
// Shared by the two lowering passes: the tile-program pass lowers the exchanges over the allocation
// index it has already built, instead of indexing the schedule's allocations twice, and takes only the
// exchange rows.

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include <ipu_common/expected.hpp>
#include <ipu_compiler/lowering.hpp>
#include <ipu_exchange/topology.hpp>

namespace ipu_compiler::lowering {

inline constexpr const char* log_target = "ipu_compiler";

// Every tile's program for one epoch, by ascending tile.
using TileRows = std::vector<std::pair<uint16_t, std::vector<uint32_t>>>;

// One lowered exchange phase, its epoch's rows held apart from it: the tile programs take only the
// rows, and take them in tile order, for which a list serves better than a map.
struct LoweredExchangeRows {
  LoweredExchangePhase phase;  // its epoch's tile_rows left empty
  TileRows tile_rows;          // empty when the phase has no epoch
};

// Schedule::lower_exchanges over an index already built. The groups of each epoch are kept only when
// asked for; the tile programs do not read them.
ipu_common::Result<std::vector<LoweredExchangeRows>, CompileError> lower_exchange_rows(
    const Schedule& schedule, const ipu_exchange::Topology& topology, const AllocationIndex& index, bool keep_groups);

}  // namespace ipu_compiler::lowering
