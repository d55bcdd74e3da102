/*
 * Checks the C600 tile map and the exchange timing helpers against fixed worked cases and sweeps
 * over every ordered pair. It covers logical-to-physical mapping and its out-of-range errors,
 * route displacement, direction, time-to-mux and their bounds, and the host link selector for a
 * tile.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "ipu_exchange/topology.hpp"

using namespace ipu_exchange;

// Each case is checked through both the free mapping function and the Topology's own table, so the
// two must agree; the streamed logical id names the failing case.
TEST(Topology, C600MapsLogicalTiles) {
  const Topology topology = Topology::c600();
  ASSERT_EQ(topology.tile_count(), 1472u);
  struct Case {
    uint16_t logical;
    uint16_t physical;
  } cases[] = {{0, 0},       {1, 2},       {2, 64},      {3, 66},   {44, 1408}, {45, 1410},
               {46, 1409},   {47, 1411},   {736, 32},    {1470, 61}, {1471, 63}};
  for (const auto& c : cases) {
    EXPECT_EQ(c600_logical_to_physical(c.logical), c.physical) << c.logical;
    EXPECT_EQ(topology.physical(c.logical).value(), c.physical) << c.logical;
  }
  // 1472 distinct values whose smallest is 0 and largest is 1471 can only be every id from 0 to
  // 1471 once, so the table is a permutation of the physical ids.
  std::set<uint16_t> seen(topology.logical_to_physical.begin(), topology.logical_to_physical.end());
  EXPECT_EQ(seen.size(), 1472u) << "no physical id repeats";
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), 1471);
}

TEST(Topology, RefusesLogicalTilesBeyondTheMap) {
  const Topology topology = Topology::c600();
  // Lookups from the first id past the map up to the largest uint16_t each fail with a tile error
  // that carries the requested id.
  for (uint16_t logical : {uint16_t{1472}, uint16_t{2000}, uint16_t{65535}}) {
    auto physical = topology.physical(logical);
    ASSERT_FALSE(physical.has_value());
    EXPECT_EQ(physical.error(), ExchangeError::tile(logical));
  }
  EXPECT_EQ(topology.physical(1472).error().to_string(), "logical tile 1472 is out of range");
  // A default-constructed Topology holds no map, so even logical tile 0 is refused.
  EXPECT_EQ(Topology{}.physical(0).error(), ExchangeError::tile(0));
}

TEST(Timing, DisplacementDirectionAndTimeToMux) {
  struct Case {
    uint32_t source, destination;
    int32_t displacement;
    uint32_t direction;
    int32_t time_to_mux;
  } cases[] = {
      {0, 2, 2, 1, -28},
      {60, 0, -5, 2, -9},
      {0, 1471, 2, 1, -72},
      {0, 64, 1, 1, -31},
  };
  // Direction follows the sign of the displacement: 0->2 has displacement 2 and direction 1, while
  // 60->0 has -5 and direction 2.
  for (const auto& c : cases) {
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement) << c.source << "->" << c.destination;
    EXPECT_EQ(direction(c.source, c.destination), c.direction) << c.source << "->" << c.destination;
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.time_to_mux) << c.source << "->" << c.destination;
  }
  // The extremes over all pairs.
  EXPECT_EQ(time_to_mux(1442, 0), 112);
  EXPECT_EQ(time_to_mux(1, 1412), -78);
}

// Every ordered pair of distinct C600 tiles: the bounds the row builders rely on (a sender delay of
// -1..=189), and directions split evenly.
TEST(Timing, AllC600PairsStayWithinTheirRanges) {
  // The mux bounds start outside any expected value, so the first pair replaces them; the
  // displacement bounds start at 0, which the ±47 checks allow.
  int32_t min_displacement = 0, max_displacement = 0, min_mux = 1000, max_mux = -1000;
  uint64_t direction_one = 0, direction_two = 0;
  for (uint32_t s = 0; s < 1472; ++s) {
    for (uint32_t d = 0; d < 1472; ++d) {
      if (s == d) continue;
      const int32_t displacement = route_displacement(s, d);
      const int32_t mux = time_to_mux(s, d);
      const uint32_t dir = direction(s, d);
      min_displacement = std::min(min_displacement, displacement);
      max_displacement = std::max(max_displacement, displacement);
      min_mux = std::min(min_mux, mux);
      max_mux = std::max(max_mux, mux);
      // Direction is 1 exactly when displacement is at least 1, else 2; ASSERT stops the sweep at
      // the first pair that breaks this.
      ASSERT_EQ(dir, displacement >= 1 ? 1u : 2u) << s << "->" << d;
      (dir == 1 ? direction_one : direction_two) += 1;
    }
  }
  EXPECT_GE(min_displacement, -47);
  EXPECT_LE(max_displacement, 47);
  EXPECT_EQ(min_mux, -78);
  EXPECT_EQ(max_mux, 112);
  EXPECT_EQ(direction_one, direction_two);
  // There are 1472 × 1471 = 2,165,312 ordered pairs, so each direction takes 1,082,656.
  EXPECT_EQ(direction_one + direction_two, 1472ull * 1471ull);
}

TEST(Timing, HostLinkSelector) {
  struct Case {
    uint16_t tile;
    uint32_t selector;
  } cases[] = {{0, 1536}, {66, 1536}, {63, 1597}, {1471, 1597}, {4095, 1597}};
  // Selectors exist for ids up to 4095, past the C600's 1472 tiles: 0 and 66 give 1536, 63, 1471
  // and 4095 give 1597, and from 4096 upward the result is a host packet error.
  for (const auto& c : cases) EXPECT_EQ(host_mux_for_tile(c.tile).value(), c.selector) << c.tile;
  EXPECT_EQ(host_mux_for_tile(4096).error(), ExchangeError::host_packet());
  EXPECT_EQ(host_mux_for_tile(65535).error(), ExchangeError::host_packet());
}
