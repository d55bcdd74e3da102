/*
 * Groups, for every phase of a schedule, the positions of the phase's records by the tile each
 * record names, so that one (phase, tile) lookup yields that tile's records without a scan. The
 * public factories differ only in the callback they pass to build: commands reads compute phases,
 * while sends and receives read exchange transfers by source or destination tile. build lays the
 * result out as three flat vectors: keys_ holds (phase, tile) pairs, starts_ holds where each
 * key's positions begin, and positions_ holds record positions. find binary-searches keys_ and
 * slices positions_.
 */
#include "lib/profiling/phase_tile_index.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "ipu_common/fatal.hpp"

namespace ipu_runtime::profiling {

using ipu_compiler::Phase;
using ipu_compiler::Schedule;

template <class TileOf>
PhaseTileIndex PhaseTileIndex::build(const Schedule& schedule, TileOf&& tile_of) {
  // Keys come out sorted by phase, then tile, because phases are visited in order and each phase's
  // entries are sorted; find's binary search relies on this order.
  PhaseTileIndex index;
  // Reused across phases so its capacity is allocated once.
  std::vector<std::pair<uint16_t, uint32_t>> entries;  // (tile, position) of one phase
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    entries.clear();
    tile_of(schedule.phases[p], entries);
    // Phases that yield no entries, such as exchange phases for commands, get no key at all, so
    // find returns an empty span for them.
    if (entries.empty()) continue;
    // Pairs sort by tile, then position, so each tile's positions stay ascending. For example,
    // (3,0),(1,1),(3,2) becomes (1,1),(3,0),(3,2), which gives keys (p,1),(p,3) with positions 1 |
    // 0,2.
    std::sort(entries.begin(), entries.end());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // A new key starts at each change of tile. Its start is the current length of positions_, so
      // key k owns positions_[starts_[k], starts_[k+1]).
      if (i == 0 || entries[i].first != entries[i - 1].first) {
        index.keys_.push_back(Key{p, entries[i].first});
        index.starts_.push_back(index.positions_.size());
      }
      index.positions_.push_back(entries[i].second);
    }
  }
  // This closing entry gives the last key an end, so starts_ always holds one more entry than
  // keys_, even when there are no keys.
  index.starts_.push_back(index.positions_.size());
  return index;
}

namespace {

// Positions are kept in 32 bits; a phase with 2^32 records could not be held in memory at all.
template <class Records, class Tile>
void collect(const Records& records, std::vector<std::pair<uint16_t, uint32_t>>& entries, Tile&& tile) {
  // A larger phase ends the run through fatal instead of truncating positions in the cast below.
  if (records.size() > std::numeric_limits<uint32_t>::max()) {
    ipu_common::fatal("profile schedule index", "phase has more records than a profile index can hold");
  }
  // The position is the record's index within its own phase's list.
  for (std::size_t i = 0; i < records.size(); ++i) entries.emplace_back(tile(records[i]), static_cast<uint32_t>(i));
}

}  // namespace

PhaseTileIndex PhaseTileIndex::commands(const Schedule& schedule) {
  return build(schedule, [](const Phase& phase, auto& entries) {
    if (const auto* compute = phase.as_compute())
      collect(compute->commands, entries, [](const auto& command) { return command.tile; });
  });
}

PhaseTileIndex PhaseTileIndex::sends(const Schedule& schedule) {
  return build(schedule, [](const Phase& phase, auto& entries) {
    if (const auto* exchange = phase.as_exchange())
      collect(exchange->transfers, entries, [](const auto& transfer) { return transfer.source_tile; });
  });
}

PhaseTileIndex PhaseTileIndex::receives(const Schedule& schedule) {
  return build(schedule, [](const Phase& phase, auto& entries) {
    if (const auto* exchange = phase.as_exchange())
      collect(exchange->transfers, entries, [](const auto& transfer) { return transfer.destination_tile; });
  });
}

// The comparator orders by phase, then tile, matching the order in which build pushed the keys.
std::span<const uint32_t> PhaseTileIndex::find(uint64_t phase, uint16_t tile) const {
  const auto it = std::lower_bound(keys_.begin(), keys_.end(), Key{phase, tile}, [](const Key& a, const Key& b) {
    return a.phase != b.phase ? a.phase < b.phase : a.tile < b.tile;
  });
  // An absent (phase, tile) pair yields an empty span rather than an error.
  if (it == keys_.end() || it->phase != phase || it->tile != tile) return {};
  const auto k = static_cast<std::size_t>(it - keys_.begin());
  // With starts_ = {0,1,3}, key 1 gets subspan(1, 2), which is positions_[1] and positions_[2].
  return std::span<const uint32_t>(positions_).subspan(starts_[k], starts_[k + 1] - starts_[k]);
}

}  // namespace ipu_runtime::profiling
