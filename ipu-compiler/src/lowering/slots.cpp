// Ordering one exchange phase: transfers become groups, conflicting groups are coloured apart, each
// colour is a slot, and slots run in an order where every forwarded tensor has arrived first.
//
// A phase of the default MLP holds a few thousand transfers, so the conflict graph comes from a
// per-tile index of groups instead of testing every pair, and the colouring keeps its candidates in an
// ordered set instead of rescanning them for every pick. Both give exactly the pairwise results.

#include <ipu_compiler/lowering.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace ipu_compiler {
namespace {

// Sorted neighbour lists of every group, flattened: neighbours of i are list[offsets[i]..offsets[i+1]).
struct Adjacency {
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> list;

  std::span<const uint32_t> of(std::size_t i) const {
    return std::span<const uint32_t>(list).subspan(offsets[i], offsets[i + 1] - offsets[i]);
  }
};

// Groups conflict exactly when their tile sets ({source} and destinations) meet, so the groups that
// touch each tile give every conflicting pair.
Adjacency conflict_graph(const std::vector<PendingGroup>& groups, uint16_t tile_count) {
  std::vector<uint32_t> tile_start(std::size_t{tile_count} + 1, 0);
  for (const PendingGroup& g : groups) {
    ++tile_start[g.source + 1u];
    for (uint16_t d : g.destinations) ++tile_start[d + 1u];
  }
  for (std::size_t t = 0; t < tile_count; ++t) tile_start[t + 1] += tile_start[t];
  std::vector<uint32_t> tile_groups(tile_start.back());
  std::vector<uint32_t> fill(tile_start.begin(), tile_start.end() - 1);
  for (uint32_t i = 0; i < groups.size(); ++i) {
    tile_groups[fill[groups[i].source]++] = i;
    for (uint16_t d : groups[i].destinations) tile_groups[fill[d]++] = i;
  }

  Adjacency adjacency;
  adjacency.offsets.reserve(groups.size() + 1);
  adjacency.offsets.push_back(0);
  std::vector<uint32_t> scratch;
  auto gather = [&](uint32_t self, uint16_t tile) {
    for (uint32_t k = tile_start[tile]; k < tile_start[tile + 1u]; ++k)
      if (tile_groups[k] != self) scratch.push_back(tile_groups[k]);
  };
  for (uint32_t i = 0; i < groups.size(); ++i) {
    scratch.clear();
    gather(i, groups[i].source);
    for (uint16_t d : groups[i].destinations) gather(i, d);
    std::sort(scratch.begin(), scratch.end());
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
    adjacency.list.insert(adjacency.list.end(), scratch.begin(), scratch.end());
    adjacency.offsets.push_back(static_cast<uint32_t>(adjacency.list.size()));
  }
  return adjacency;
}

// Greedy saturation-first colouring; returns each group's colour and the number of colours.
ipu_common::Result<std::pair<std::vector<uint32_t>, uint32_t>, CompileError> color_groups(
    const std::vector<PendingGroup>& groups, const Adjacency& adjacency) {
  const std::size_t n = groups.size();
  // Distinct colours among each group's coloured neighbours, kept sorted.
  std::vector<std::vector<uint32_t>> neighbour_colors(n);
  constexpr uint32_t uncolored = UINT32_MAX;
  std::vector<uint32_t> colors(n, uncolored);

  // The best candidate first: more neighbour colours, more neighbours, smaller source, smaller tensor,
  // and among equal keys the higher index.
  auto better = [&](uint32_t a, uint32_t b) {
    const std::size_t sa = neighbour_colors[a].size(), sb = neighbour_colors[b].size();
    if (sa != sb) return sa > sb;
    const std::size_t da = adjacency.of(a).size(), db = adjacency.of(b).size();
    if (da != db) return da > db;
    if (groups[a].source != groups[b].source) return groups[a].source < groups[b].source;
    if (groups[a].tensor != groups[b].tensor) return groups[a].tensor < groups[b].tensor;
    return a > b;
  };
  std::set<uint32_t, decltype(better)> candidates(better);
  for (uint32_t i = 0; i < n; ++i) candidates.insert(i);

  uint32_t color_count = 0;
  for (std::size_t picked = 0; picked < n; ++picked) {
    if (candidates.empty()) return std::unexpected(CompileError::graph("exchange coloring failed"));
    const uint32_t v = *candidates.begin();
    candidates.erase(candidates.begin());

    // Smallest colour absent from the sorted list of neighbour colours.
    uint32_t color = 0;
    for (uint32_t used : neighbour_colors[v]) {
      if (used != color) break;
      ++color;
    }
    if (color > n) return std::unexpected(CompileError::graph("exchange color overflow"));
    colors[v] = color;
    color_count = std::max(color_count, color + 1);
    std::vector<uint32_t>().swap(neighbour_colors[v]);

    for (uint32_t u : adjacency.of(v)) {
      if (colors[u] != uncolored) continue;
      auto& seen = neighbour_colors[u];
      const auto at = std::lower_bound(seen.begin(), seen.end(), color);
      if (at != seen.end() && *at == color) continue;
      // The key changes, so the candidate is taken out and put back.
      candidates.erase(u);
      seen.insert(at, color);
      candidates.insert(u);
    }
  }
  return std::pair{std::move(colors), color_count};
}

// The transfers' positions by tile (a counting sort over `tile_of`), in list order within a tile, then
// each tile's positions ordered by `less`: the pairs and groups sought lie within one tile, whose
// positions are few, so the whole phase is never sorted at once.
template <typename TileOf, typename Less>
std::vector<uint32_t> positions_by_tile(std::span<const Transfer> transfers, TileOf tile_of, Less less) {
  uint16_t last_tile = 0;
  for (const Transfer& t : transfers) last_tile = std::max(last_tile, tile_of(t));
  std::vector<uint32_t> starts(std::size_t{last_tile} + 2, 0);
  for (const Transfer& t : transfers) ++starts[tile_of(t) + 1u];
  for (std::size_t tile = 1; tile < starts.size(); ++tile) starts[tile] += starts[tile - 1];
  std::vector<uint32_t> positions(transfers.size());
  for (uint32_t i = 0; i < transfers.size(); ++i) positions[starts[tile_of(transfers[i])]++] = i;
  // `starts` now holds each tile's end.
  for (std::size_t tile = 0, begin = 0; begin < positions.size(); begin = starts[tile++])
    std::sort(positions.begin() + static_cast<std::ptrdiff_t>(begin),
              positions.begin() + static_cast<std::ptrdiff_t>(starts[tile]), less);
  return positions;
}

}  // namespace

ipu_common::Result<void, CompileError> validate_transfers(std::span<const Transfer> transfers, uint16_t tile_count) {
  // The first transfer that repeats an earlier (destination, tensor) pair, found by ordering the
  // positions by (destination, tensor, position) instead of keeping a set of the pairs seen so far.
  std::size_t first_repeat = transfers.size();
  {
    const auto tensor_of = [&](uint32_t i) { return transfers[i].tensor.value; };
    const std::vector<uint32_t> positions = positions_by_tile(
        transfers, [](const Transfer& t) { return t.destination_tile; },
        [&](uint32_t a, uint32_t b) { return std::pair{tensor_of(a), a} < std::pair{tensor_of(b), b}; });
    for (std::size_t k = 1; k < positions.size(); ++k) {
      const uint32_t earlier = positions[k - 1];
      const uint32_t later = positions[k];
      if (transfers[later].destination_tile == transfers[earlier].destination_tile &&
          tensor_of(later) == tensor_of(earlier))
        first_repeat = std::min<std::size_t>(first_repeat, later);
    }
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    if (t.source_tile == t.destination_tile || t.bytes == 0)
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    // A tile without a program would silently drop its half of the transfer.
    for (uint16_t tile : {t.source_tile, t.destination_tile})
      if (tile >= tile_count)
        return std::unexpected(
            CompileError::graph(fmt::format("exchange transfer tile {} exceeds tile count {}", tile, tile_count)));
    if (i == first_repeat)
      return std::unexpected(CompileError::graph("multiple sends target one tensor region in an epoch"));
  }
  return {};
}

bool exchange_groups_conflict(uint16_t left_source, std::span<const uint16_t> left_destinations, uint16_t right_source,
                              std::span<const uint16_t> right_destinations) {
  auto contains = [](std::span<const uint16_t> list, uint16_t tile) {
    return std::find(list.begin(), list.end(), tile) != list.end();
  };
  if (left_source == right_source || contains(left_destinations, right_source) ||
      contains(right_destinations, left_source))
    return true;
  for (uint16_t tile : left_destinations)
    if (contains(right_destinations, tile)) return true;
  return false;
}

bool location_available(const LocationSet& set, const AllocationIndex& index, TensorId tensor, uint16_t tile) {
  if (set.contains(Location{tensor, tile})) return true;
  for (const Allocation* allocation : index.at(tensor, tile))
    if (allocation->kind.is_home()) return true;
  return false;
}

std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
  // Ordering the positions by (source, tensor, bytes, position) brings each group's transfers
  // together, the first of them leading; groups are then put back in order of their first transfer.
  const auto key = [&](uint32_t i) {
    return std::tuple{transfers[i].source_tile, transfers[i].tensor, transfers[i].bytes};
  };
  const std::vector<uint32_t> positions = positions_by_tile(
      transfers, [](const Transfer& t) { return t.source_tile; },
      [&](uint32_t a, uint32_t b) { return std::pair{key(a), a} < std::pair{key(b), b}; });
  std::vector<std::pair<uint32_t, PendingGroup>> by_first;
  for (std::size_t first = 0, end = 0; first < positions.size(); first = end) {
    for (end = first + 1; end < positions.size() && key(positions[end]) == key(positions[first]);) ++end;
    const Transfer& t = transfers[positions[first]];
    PendingGroup group{t.source_tile, t.tensor, t.bytes, {}};
    group.destinations.reserve(end - first);
    for (std::size_t k = first; k < end; ++k) group.destinations.push_back(transfers[positions[k]].destination_tile);
    by_first.emplace_back(positions[first], std::move(group));
  }
  std::sort(by_first.begin(), by_first.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PendingGroup> groups;
  groups.reserve(by_first.size());
  for (auto& [first, group] : by_first) {
    std::sort(group.destinations.begin(), group.destinations.end());
    group.destinations.erase(std::unique(group.destinations.begin(), group.destinations.end()),
                             group.destinations.end());
    groups.push_back(std::move(group));
  }
  return groups;
}

ipu_common::Result<ExchangeSlots, CompileError> exchange_slots(uint64_t phase, std::span<const Transfer> transfers,
                                                          uint16_t tile_count, const LocationSet& staged,
                                                          const AllocationIndex& index) {
  if (auto valid = validate_transfers(transfers, tile_count); !valid) return std::unexpected(valid.error());
  std::vector<PendingGroup> groups = group_transfers(transfers);
  if (groups.empty()) return ExchangeSlots{};

  const Adjacency adjacency = conflict_graph(groups, tile_count);
  auto colored = color_groups(groups, adjacency);
  if (!colored) return std::unexpected(colored.error());
  const auto& [colors, color_count] = *colored;

  ExchangeSlots slots(color_count);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (colors[i] >= color_count) return std::unexpected(CompileError::graph("uncolored exchange group"));
    slots[colors[i]].push_back(std::move(groups[i]));
  }

  // Which slot delivers each (tensor, destination) of the phase; validation makes every pair unique.
  // A source counts as delivered once that slot is placed. `staged` is the caller's and stays unchanged.
  // Only a source that holds no copy from before the phase asks, so the list is made on the first ask.
  struct Delivery {
    uint64_t tensor;
    uint16_t tile;
    uint32_t slot;
  };
  std::vector<Delivery> deliveries;
  bool deliveries_made = false;
  auto delivery_less = [](const Delivery& a, const Delivery& b) {
    return a.tensor != b.tensor ? a.tensor < b.tensor : a.tile < b.tile;
  };
  std::vector<bool> placed(slots.size(), false);
  auto source_ready = [&](const PendingGroup& g) {
    if (location_available(staged, index, g.tensor, g.source)) return true;
    if (!deliveries_made) {
      deliveries.reserve(transfers.size());
      for (uint32_t s = 0; s < slots.size(); ++s)
        for (const PendingGroup& group : slots[s])
          for (uint16_t d : group.destinations) deliveries.push_back(Delivery{group.tensor.value, d, s});
      std::sort(deliveries.begin(), deliveries.end(), delivery_less);
      deliveries_made = true;
    }
    const Delivery wanted{g.tensor.value, g.source, 0};
    const auto it = std::lower_bound(deliveries.begin(), deliveries.end(), wanted, delivery_less);
    return it != deliveries.end() && it->tensor == wanted.tensor && it->tile == wanted.tile && placed[it->slot];
  };

  std::vector<std::size_t> remaining(slots.size());
  for (std::size_t i = 0; i < remaining.size(); ++i) remaining[i] = i;
  std::vector<std::size_t> order;
  order.reserve(slots.size());
  while (!remaining.empty()) {
    const auto ready = std::find_if(remaining.begin(), remaining.end(), [&](std::size_t s) {
      return std::all_of(slots[s].begin(), slots[s].end(), source_ready);
    });
    if (ready == remaining.end()) {
      std::string blocked;
      for (std::size_t s : remaining)
        for (const PendingGroup& g : slots[s])
          if (!source_ready(g))
            fmt::format_to(std::back_inserter(blocked), "{}tensor {} on tile {}", blocked.empty() ? "" : ", ",
                           g.tensor.value, g.source);
      return std::unexpected(CompileError::graph(
          fmt::format("exchange phase {} staging dependencies contain a cycle or missing source: {}", phase, blocked)));
    }
    placed[*ready] = true;
    order.push_back(*ready);
    remaining.erase(ready);
  }
  ExchangeSlots ordered;
  ordered.reserve(slots.size());
  for (const std::size_t s : order) ordered.push_back(std::move(slots[s]));
  return ordered;
}

}  // namespace ipu_compiler
