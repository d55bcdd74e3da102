// Grouping, conflict colouring and slot order of one exchange phase.

#include <ipu_compiler/lowering.hpp>
#include <ipu_compiler_testing/allocations.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ipu_compiler {
namespace {

using ipu_compiler_testing::home;

Transfer transfer(uint16_t source, uint16_t destination, uint64_t tensor, uint32_t bytes = 64) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

PendingGroup group(uint16_t source, uint64_t tensor, std::vector<uint16_t> destinations, uint32_t bytes = 64) {
  return PendingGroup{source, TensorId{tensor}, bytes, std::move(destinations)};
}

// Slots of a phase whose sources all hold Home copies of their tensors.
std::expected<ExchangeSlots, CompileError> slots_with_homes(const std::vector<Transfer>& transfers,
                                                            uint16_t tile_count = 16, uint64_t phase = 4) {
  std::vector<Allocation> allocations;
  for (const Transfer& t : transfers)
    allocations.push_back(home({.tensor = t.tensor.value, .tile = t.source_tile, .address = 0xA0000}));
  const AllocationIndex index(allocations);
  return exchange_slots(phase, transfers, tile_count, LocationSet{}, index);
}

TEST(ValidateTransfers, FirstOffendingTransferDecides) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::optional<std::string> error;  // display text
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"distinct destinations and tensors", {transfer(0, 1, 7), transfer(0, 2, 7), transfer(1, 2, 8)}, std::nullopt},
      {"to its own tile", {transfer(3, 3, 7)}, "invalid graph: invalid exchange transfer"},
      {"zero bytes", {transfer(0, 1, 7, 0)}, "invalid graph: invalid exchange transfer"},
      {"one tensor twice to one tile",
       {transfer(0, 1, 7), transfer(2, 1, 7)},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"repeat before a self transfer",
       {transfer(0, 1, 7), transfer(2, 1, 7), transfer(3, 3, 8)},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"the earliest repeat decides, on whichever tile",
       {transfer(0, 2, 8), transfer(0, 1, 7), transfer(3, 2, 8), transfer(3, 3, 9), transfer(2, 1, 7)},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"self transfer before a repeat",
       {transfer(0, 1, 7), transfer(3, 3, 8), transfer(2, 1, 7)},
       "invalid graph: invalid exchange transfer"},
      {"destination beyond the tile count",
       {transfer(0, 1, 7), transfer(1, 4, 7)},
       "invalid graph: exchange transfer tile 4 exceeds tile count 4"},
      {"source beyond the tile count",
       {transfer(9, 1, 7)},
       "invalid graph: exchange transfer tile 9 exceeds tile count 4"},
      {"tile beyond the count before a repeat",
       {transfer(0, 1, 7), transfer(5, 2, 7), transfer(2, 1, 7)},
       "invalid graph: exchange transfer tile 5 exceeds tile count 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_transfers(c.transfers, 4);
    if (!c.error) {
      EXPECT_TRUE(result.has_value());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), CompileError::Kind::Graph);
    EXPECT_EQ(result.error().to_string(), *c.error);
  }
}

TEST(GroupTransfers, GathersBySourceTensorAndBytesInOrderOfFirstAppearance) {
  const std::vector<Transfer> transfers = {
      transfer(4, 5, 7), transfer(1, 2, 9), transfer(4, 3, 7), transfer(4, 6, 7, 128), transfer(4, 0, 8),
  };
  const std::vector<PendingGroup> expected = {
      group(4, 7, {3, 5}),
      group(1, 9, {2}),
      group(4, 7, {6}, 128),
      group(4, 8, {0}),
  };
  EXPECT_EQ(group_transfers(transfers), expected);
  EXPECT_TRUE(group_transfers({}).empty());
}

TEST(ExchangeGroupsConflict, AnySharedTileConflicts) {
  using Tiles = std::vector<uint16_t>;
  struct Case {
    uint16_t left_source;
    Tiles left;
    uint16_t right_source;
    Tiles right;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {0, {1}, 0, {2}, true},                                 // same source
      {0, {1, 5}, 5, {2}, true},                              // left destination is the right source
      {0, {1}, 2, {3, 0}, true},                              // right destination is the left source
      {0, {1, 4}, 2, {4}, true},                              // a shared destination
      {0, {1, 4}, 2, {3, 5}, false}, {0, {1}, 1, {2}, true},  // a forwarding hop
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left_source << " vs " << c.right_source);
    EXPECT_EQ(exchange_groups_conflict(c.left_source, c.left, c.right_source, c.right), c.conflict);
    EXPECT_EQ(exchange_groups_conflict(c.right_source, c.right, c.left_source, c.left), c.conflict);
  }
}

TEST(LocationAvailable, StagedSetOrHomeOfAnyLifetime) {
  // The home copy on tile 2 lived only in phase 0; it still counts.
  const std::vector<Allocation> allocations = {
      home({.tensor = 7, .tile = 2, .address = 0xA0000, .live_from = 0, .live_until = 0})};
  const AllocationIndex index(allocations);
  LocationSet staged{Location{TensorId{7}, 1}};
  EXPECT_TRUE(location_available(staged, index, TensorId{7}, 1));
  EXPECT_TRUE(location_available(staged, index, TensorId{7}, 2));
  EXPECT_FALSE(location_available(staged, index, TensorId{7}, 3));
  EXPECT_FALSE(location_available(staged, index, TensorId{8}, 1));
}

TEST(ExchangeSlots, ColouringAndSlotShapes) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    ExchangeSlots slots;
  };
  const std::vector<Case> cases = {
      {"no transfers", {}, {}},
      {"one transfer", {transfer(1, 2, 7)}, {{group(1, 7, {2})}}},
      {"one multicast", {transfer(1, 5, 7), transfer(1, 3, 7)}, {{group(1, 7, {3, 5})}}},
      {"disjoint groups share one slot in group order",
       {transfer(4, 5, 7), transfer(0, 1, 8), transfer(2, 3, 9)},
       {{group(4, 7, {5}), group(0, 8, {1}), group(2, 9, {3})}}},
      // Equal keys up to the source and tensor: only the byte count differs, so the later group wins.
      {"same source and tensor with two byte counts: the later group goes first",
       {transfer(1, 2, 7, 64), transfer(1, 3, 7, 128)},
       {{group(1, 7, {3}, 128)}, {group(1, 7, {2}, 64)}}},
      // Both have one neighbour and no coloured neighbours: the smaller source is coloured first.
      {"smaller source first", {transfer(5, 1, 7), transfer(3, 1, 8)}, {{group(3, 8, {1})}, {group(5, 7, {1})}}},
      {"smaller tensor first for one source",
       {transfer(3, 1, 9), transfer(3, 2, 8)},
       {{group(3, 8, {2})}, {group(3, 9, {1})}}},
      // Tile 0 multicasts to 1, 2 and 3, which also receive other tensors from tiles 4 and 5: the hub
      // has the most neighbours and goes first. Of tile 4's two groups the smaller tensor comes next;
      // the larger one then meets two colours and takes a third, while tile 5's group joins colour 1.
      {"more neighbours first",
       {transfer(4, 1, 8), transfer(4, 2, 9), transfer(0, 1, 7), transfer(0, 2, 7), transfer(0, 3, 7),
        transfer(5, 3, 10)},
       {{group(0, 7, {1, 2, 3})}, {group(4, 8, {1}), group(5, 10, {3})}, {group(4, 9, {2})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto slots = slots_with_homes(c.transfers);
    ASSERT_TRUE(slots.has_value()) << slots.error().to_string();
    EXPECT_EQ(*slots, c.slots);
  }
}

// Tensor 7 lives only on tile 2 and hops 2 -> 1 -> 0 within phase 4.
TEST(ExchangeSlots, ForwardingChainRunsTheFirstHopFirst) {
  const std::vector<Allocation> allocations = {home({.tensor = 7, .tile = 2, .address = 0xA0000})};
  const AllocationIndex index(allocations);
  const std::vector<Transfer> transfers = {transfer(2, 1, 7), transfer(1, 0, 7)};
  const auto slots = exchange_slots(4, transfers, 3, LocationSet{}, index);
  ASSERT_TRUE(slots.has_value()) << slots.error().to_string();
  // g1 = (1 -> 0) takes colour 0 (smaller source) but must wait for g0 to deliver to tile 1.
  const ExchangeSlots expected = {{group(2, 7, {1})}, {group(1, 7, {0})}};
  EXPECT_EQ(*slots, expected);

  // Listed the other way round, the groups swap indices but the order of delivery is the same.
  const std::vector<Transfer> reversed = {transfer(1, 0, 7), transfer(2, 1, 7)};
  EXPECT_EQ(exchange_slots(4, reversed, 3, LocationSet{}, index), expected);
}

// Tensor 7 lives only on tile 3 and hops 3 -> 2 -> 1 -> 0 within phase 4. The middle hop conflicts with
// both others and takes colour 0; the first and last hops share no tile, so both take colour 1. Slot 0
// waits for the first hop, which sits in slot 1 beside the last hop, which waits for slot 0: the phase
// is refused as a cycle, naming the middle hop (slot 0) and then the last hop (slot 1), whatever the
// listing order.
TEST(ExchangeSlots, ThreeHopChainSharesASlotBetweenItsEndsAndIsRefused) {
  const std::vector<Allocation> allocations = {home({.tensor = 7, .tile = 3, .address = 0xA0000})};
  const AllocationIndex index(allocations);
  const std::vector<std::vector<Transfer>> listings = {
      {transfer(3, 2, 7), transfer(2, 1, 7), transfer(1, 0, 7)},
      {transfer(1, 0, 7), transfer(2, 1, 7), transfer(3, 2, 7)},
      {transfer(2, 1, 7), transfer(1, 0, 7), transfer(3, 2, 7)},
  };
  for (const auto& transfers : listings) {
    SCOPED_TRACE(testing::Message() << "first hop listed from tile " << transfers[0].source_tile);
    const auto slots = exchange_slots(4, transfers, 4, LocationSet{}, index);
    ASSERT_FALSE(slots.has_value());
    EXPECT_EQ(slots.error().kind(), CompileError::Kind::Graph);
    EXPECT_EQ(slots.error().message(),
              "exchange phase 4 staging dependencies contain a cycle or missing source: "
              "tensor 7 on tile 2, tensor 7 on tile 1");
  }
  // The same chain with its middle tile already holding a staged copy needs no ordering across slots.
  const auto staged = exchange_slots(4, listings[0], 4, LocationSet{Location{TensorId{7}, 2}}, index);
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  const ExchangeSlots expected = {{group(2, 7, {1})}, {group(3, 7, {2}), group(1, 7, {0})}};
  EXPECT_EQ(*staged, expected);
}

TEST(ExchangeSlots, StagedSourceIsAvailable) {
  const AllocationIndex index(std::span<const Allocation>{});
  const std::vector<Transfer> transfers = {transfer(1, 0, 7)};
  EXPECT_TRUE(exchange_slots(4, transfers, 3, LocationSet{Location{TensorId{7}, 1}}, index).has_value());
  const auto missing = exchange_slots(4, transfers, 3, LocationSet{Location{TensorId{7}, 2}}, index);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "exchange phase 4 staging dependencies contain a cycle or missing source: tensor 7 on tile 1");
}

TEST(ExchangeSlots, MutualForwardingIsACycle) {
  const AllocationIndex index(std::span<const Allocation>{});
  const std::vector<Transfer> transfers = {transfer(1, 0, 7), transfer(0, 1, 7)};
  const auto slots = exchange_slots(4, transfers, 2, LocationSet{}, index);
  ASSERT_FALSE(slots.has_value());
  EXPECT_EQ(slots.error().kind(), CompileError::Kind::Graph);
  EXPECT_EQ(slots.error().to_string(),
            "invalid graph: exchange phase 4 staging dependencies contain a cycle or missing source: "
            "tensor 7 on tile 0, tensor 7 on tile 1");
  // Only blocked groups are named, not a ready group that shares their slot.
  const std::vector<Allocation> allocations = {home({.tensor = 8, .tile = 3, .address = 0xA0000})};
  const AllocationIndex with_home(allocations);
  const std::vector<Transfer> mixed = {transfer(1, 0, 7), transfer(0, 1, 7), transfer(3, 2, 8)};
  const auto blocked = exchange_slots(9, mixed, 4, LocationSet{}, with_home);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(),
            "exchange phase 9 staging dependencies contain a cycle or missing source: "
            "tensor 7 on tile 0, tensor 7 on tile 1");
}

TEST(ExchangeSlots, ValidationComesFirst) {
  const AllocationIndex index(std::span<const Allocation>{});
  const std::vector<Transfer> transfers = {transfer(1, 0, 7), transfer(0, 6, 7)};
  const auto slots = exchange_slots(4, transfers, 6, LocationSet{}, index);
  ASSERT_FALSE(slots.has_value());
  EXPECT_EQ(slots.error().message(), "exchange transfer tile 6 exceeds tile count 6");
}

// The colouring above works from a per-tile index and an ordered candidate set. This reference takes
// the rules literally (every pair tested, every pick a full rescan) and must agree on every phase.
ExchangeSlots reference_slots(const std::vector<Transfer>& transfers) {
  const std::vector<PendingGroup> groups = group_transfers(transfers);
  const std::size_t n = groups.size();
  std::vector<std::set<std::size_t>> adjacency(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i != j &&
          exchange_groups_conflict(groups[i].source, groups[i].destinations, groups[j].source, groups[j].destinations))
        adjacency[i].insert(j);
  std::vector<std::optional<std::size_t>> colors(n);
  for (std::size_t step = 0; step < n; ++step) {
    std::optional<std::size_t> best;
    auto key = [&](std::size_t i) {
      std::set<std::size_t> seen;
      for (std::size_t j : adjacency[i])
        if (colors[j]) seen.insert(*colors[j]);
      // Larger is better: negate the source and tensor.
      return std::tuple{seen.size(), adjacency[i].size(), -int64_t{groups[i].source},
                        -static_cast<int64_t>(groups[i].tensor.value)};
    };
    for (std::size_t i = 0; i < n; ++i)
      if (!colors[i] && (!best || key(i) >= key(*best))) best = i;
    std::size_t color = 0;
    while (std::any_of(adjacency[*best].begin(), adjacency[*best].end(),
                       [&](std::size_t j) { return colors[j] == color; }))
      ++color;
    colors[*best] = color;
  }
  std::size_t count = 0;
  for (const auto& c : colors) count = std::max(count, *c + 1);
  ExchangeSlots slots(count);
  for (std::size_t i = 0; i < n; ++i) slots[*colors[i]].push_back(groups[i]);
  return slots;  // with every source at home, colour order is execution order
}

TEST(ExchangeSlots, AgreesWithThePairwiseRulesOnRandomPhases) {
  uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&](uint32_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state % bound);
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const uint16_t tiles = static_cast<uint16_t>(4 + next(40));
    const uint32_t tensors = 1 + next(6);
    std::vector<Transfer> transfers;
    std::set<std::pair<uint64_t, uint16_t>> used;
    const uint32_t wanted = next(3 * tiles);
    for (uint32_t k = 0; k < wanted; ++k) {
      const auto source = static_cast<uint16_t>(next(tiles));
      const auto destination = static_cast<uint16_t>(next(tiles));
      const uint64_t tensor = next(tensors);
      if (source == destination || !used.insert({tensor, destination}).second) continue;
      transfers.push_back(transfer(source, destination, tensor, 64 * (1 + next(2))));
    }
    const auto slots = slots_with_homes(transfers, tiles);
    ASSERT_TRUE(slots.has_value()) << slots.error().to_string();
    EXPECT_EQ(*slots, reference_slots(transfers));
    for (const auto& slot : *slots) {
      std::set<uint16_t> tiles_in_slot;
      for (const PendingGroup& g : slot) {
        EXPECT_TRUE(tiles_in_slot.insert(g.source).second);
        for (uint16_t d : g.destinations) EXPECT_TRUE(tiles_in_slot.insert(d).second);
      }
    }
  }
}

// Slot order taken literally: the first remaining slot (in colour order) whose sources all hold the
// tensor, then its deliveries join the holders; the refusal lists every blocked group.
std::expected<ExchangeSlots, std::string> reference_order(uint64_t phase, ExchangeSlots remaining,
                                                          std::set<std::pair<uint64_t, uint16_t>> holders) {
  auto holds = [&](const PendingGroup& g) { return holders.contains({g.tensor.value, g.source}); };
  ExchangeSlots ordered;
  while (!remaining.empty()) {
    const auto ready = std::find_if(remaining.begin(), remaining.end(),
                                    [&](const auto& slot) { return std::all_of(slot.begin(), slot.end(), holds); });
    if (ready == remaining.end()) {
      std::vector<std::string> items;
      for (const auto& slot : remaining)
        for (const PendingGroup& g : slot)
          if (!holds(g)) items.push_back(fmt::format("tensor {} on tile {}", g.tensor.value, g.source));
      return std::unexpected(fmt::format("exchange phase {} staging dependencies contain a cycle or missing source: {}",
                                         phase, fmt::join(items, ", ")));
    }
    for (const PendingGroup& g : *ready)
      for (uint16_t d : g.destinations) holders.insert({g.tensor.value, d});
    ordered.push_back(*ready);
    remaining.erase(ready);
  }
  return ordered;
}

// Random phases in which only some sources hold their tensor (at home or staged) and the others wait
// for a delivery within the phase: forwarding chains, cycles and missing sources all occur.
TEST(ExchangeSlots, AgreesWithTheLiteralSlotOrderWhenTilesForward) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&](uint32_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state % bound);
  };
  std::size_t ordered = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const uint16_t tiles = static_cast<uint16_t>(3 + next(12));
    const uint32_t tensors = 1 + next(3);
    std::vector<Allocation> allocations;
    LocationSet staged;
    std::set<std::pair<uint64_t, uint16_t>> holders;
    for (uint16_t tile = 0; tile < tiles; ++tile)
      for (uint64_t tensor = 0; tensor < tensors; ++tensor) {
        const uint32_t roll = next(8);
        if (roll == 0) allocations.push_back(home({.tensor = tensor, .tile = tile, .address = 0xA0000}));
        if (roll == 1) staged.insert(Location{TensorId{tensor}, tile});
        if (roll <= 1) holders.insert({tensor, tile});
      }
    const AllocationIndex index(allocations);
    std::vector<Transfer> transfers;
    std::set<std::pair<uint64_t, uint16_t>> used;
    const uint32_t wanted = 1 + next(2 * tiles);
    for (uint32_t k = 0; k < wanted; ++k) {
      const auto source = static_cast<uint16_t>(next(tiles));
      const auto destination = static_cast<uint16_t>(next(tiles));
      const uint64_t tensor = next(tensors);
      if (source == destination || !used.insert({tensor, destination}).second) continue;
      transfers.push_back(transfer(source, destination, tensor));
    }
    const auto slots = exchange_slots(7, transfers, tiles, staged, index);
    const auto expected = reference_order(7, reference_slots(transfers), holders);
    if (expected) {
      ++ordered;
      ASSERT_TRUE(slots.has_value()) << slots.error().to_string();
      EXPECT_EQ(*slots, *expected);
    } else {
      ++refused;
      ASSERT_FALSE(slots.has_value());
      EXPECT_EQ(slots.error().kind(), CompileError::Kind::Graph);
      EXPECT_EQ(slots.error().message(), expected.error());
    }
  }
  // Both outcomes are exercised.
  EXPECT_GT(ordered, 30u);
  EXPECT_GT(refused, 30u);
}

}  // namespace
}  // namespace ipu_compiler
