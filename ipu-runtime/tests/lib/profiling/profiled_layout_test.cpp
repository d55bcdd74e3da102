// Laying out the cycle samples of a graph before packaging: where each tile's sample buffer goes, the
// sampling points, the "runtime-profile" binding, the profile layout, the buffers entered as tensors,
// and the failures on the way.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_common/expected.hpp"
#include "ipu_compiler_testing/allocations.hpp"
#include "lib/profiling/profiled_packaging.hpp"
#include "support/failure.hpp"
#include "support/lowered_steps.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::Allocation;
using ipu_compiler::LoweredTileProgram;
using ipu_compiler_testing::home;
using ipu_package::Binding;
using ipu_package::ProfileStepKind;
using ipu_package::RegionSlice;
using ipu_runtime::testing::active_exchange;
using ipu_runtime::testing::compute_step;
using ipu_runtime_testing::failure;

constexpr uint64_t no_end = std::numeric_limits<uint64_t>::max();

// Programs without steps for logical tiles 0 .. count - 1.
std::vector<LoweredTileProgram> empty_programs(uint16_t count) {
  // Tile numbers equal vector indices here, so `programs[k]` is logical tile k until a test
  // overwrites its `tile` or `steps`.
  std::vector<LoweredTileProgram> programs;
  for (uint16_t tile = 0; tile < count; ++tile) programs.push_back(LoweredTileProgram{tile, {}});
  return programs;
}

// Only the tile count and the schedule's allocations are set. Every binding list starts empty, so
// the profile binding is the graph's only host output unless a test adds more.
ExecutableGraph graph_with(std::vector<Allocation> allocations, uint16_t tiles) {
  ExecutableGraph graph;
  graph.schedule.tile_count = tiles;
  graph.schedule.allocations = std::move(allocations);
  return graph;
}

// The graph with profiling's additions behind its own lists, as the pipeline reads it, made into one
// graph so that the checks below can look at it whole.
struct ProfiledGraph {
  // The input graph copied, with the profile allocations added after the schedule's own and the
  // profile binding pushed as the last host output.
  ExecutableGraph graph;
  std::vector<ProfileCode> code;
  ProfileLayout layout;
};

// Folds the separate additions into one copy of the graph. Because the binding is pushed last,
// tests find it with `host_outputs.back()`. A failure from `profile_graph` becomes this Result's
// failure, and that failure is what the tests compare as text.
Result<ProfiledGraph> profile(const ExecutableGraph& graph, std::span<const LoweredTileProgram> programs,
                              ProfileGranularity granularity) {
  ProfileAdditions added = IPU_TRY(profile_graph(graph, programs, granularity));
  ProfiledGraph profiled{graph, std::move(added.code), std::move(added.layout)};
  std::vector<Allocation>& allocations = profiled.graph.schedule.allocations;
  allocations.insert(allocations.end(), added.allocations.begin(), added.allocations.end());
  profiled.graph.host_outputs.push_back(std::move(added.binding));
  return profiled;
}

// On success it yields a fixed text, so an expected failure that does not happen shows up as a
// readable string mismatch.
std::string failure_text(const Result<ProfiledGraph>& result) {
  const auto error = failure(result);
  return error ? error->to_string() : "(no failure)";
}

// Each case gives the expected start of the tile's 8-byte buffer. It is 0x60000, or the end of the
// tile's highest allocation rounded up to 8, whichever is higher. Tile 1 ends at 0x60003, giving
// 0x60008. Tile 5 ends at 0x80000 + 0x20001 = 0xA0001, giving 0xA0008. Tile 4's larger allocation
// ends at 0xE7FF8, which is already aligned.
TEST(ProfiledLayout, BufferGoesAtOrAbove0x60000AlignedAboveTheTilesHighestAllocation) {
  // Logical tile: its allocations, and where the 8-byte Graph buffer must go.
  struct Case {
    uint16_t tile;
    std::vector<Allocation> allocations;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {0, {}, 0x60000},                                                               // no allocation
      {1, {home({.tensor = 1, .tile = 1, .address = 0x60000, .size = 3})}, 0x60008},  // ends 3 bytes above
      {2,
       {home({.tensor = 2, .tile = 2, .address = 0x59000, .size = 0x100}),
        home({.tensor = 3, .tile = 2, .address = 0x5E000, .size = 0x2000})},
       0x60000},                                                                      // all below, one touching
      {3, {home({.tensor = 4, .tile = 3, .address = 0x60000, .size = 8})}, 0x60008},  // ends on a multiple of 8
      {4,
       {home({.tensor = 5, .tile = 4, .address = 0xA0000, .size = 0x47FF8}),
        home({.tensor = 6, .tile = 4, .address = 0x60000, .size = 0x10})},
       0xE7FF8},  // the highest, not the last
      {5, {home({.tensor = 7, .tile = 5, .address = 0x80000, .size = 0x20001})}, 0xA0008},
  };
  std::vector<Allocation> allocations;
  for (const Case& c : cases) allocations.insert(allocations.end(), c.allocations.begin(), c.allocations.end());
  // A tile's buffer does not look at other tiles' allocations.
  allocations.push_back(home({.tensor = 8, .tile = 9, .address = 0xD0000, .size = 0x100}));
  const auto programs = empty_programs(6);
  // Graph granularity gives every tile two 4-byte stamps. `aggregate_end` names the second stamp,
  // at `initial + 4`.
  const auto profiled = profile(graph_with(allocations, 6), programs, ProfileGranularity::Graph);
  ASSERT_TRUE(profiled.has_value()) << profiled.error();
  ASSERT_EQ(profiled->code.size(), 6u);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "logical tile " << c.tile);
    const ProfileCode& code = profiled->code[c.tile];
    EXPECT_EQ(code.initial, c.expected);
    EXPECT_EQ(code.aggregate_end, std::optional<uint32_t>(c.expected + 4));
    // The profile binding's slices are ordered by logical tile, so `at(c.tile)` picks this tile's
    // buffer.
    const RegionSlice& slice = profiled->graph.host_outputs.back().slices.at(c.tile);
    EXPECT_EQ(slice.tile_address, c.expected);
    EXPECT_EQ(slice.size, 8u);
  }
}

// Tile memory ends at 0xE8000. An allocation of 0x47FFC bytes ends at 0xE7FFC, rounds up to
// 0xE8000, and then has no room for 8 bytes. Under Step granularity, one step needs a start stamp
// plus one, which is 8 bytes. Two steps need 12 bytes, reaching 0xE8004. 0xFFFFFF00 + 0x200
// exceeds 32 bits. An allocation ending at 0xFFFFFFFF cannot be rounded up within 32 bits.
TEST(ProfiledLayout, BufferThatDoesNotFitBelowTheEndOfTileMemoryFails) {
  struct Case {
    const char* what;
    ProfileGranularity granularity;
    std::vector<ipu_compiler::LoweredTileStep> steps;
    Allocation allocation;
    const char* message;  // none: fits
  };
  const std::vector<Case> cases = {
      {"graph pair ending at 0xE8000",
       ProfileGranularity::Graph,
       {},
       home({.tensor = 1, .tile = 7, .address = 0xA0000, .size = 0x47FF8}),
       nullptr},
      {"graph pair one word higher",
       ProfileGranularity::Graph,
       {},
       home({.tensor = 1, .tile = 7, .address = 0xA0000, .size = 0x47FFC}),
       "profile samples exhaust SRAM on tile 7"},
      {"one step, two stamps ending at 0xE8000",
       ProfileGranularity::Step,
       {compute_step(0)},
       home({.tensor = 1, .tile = 7, .address = 0xA0000, .size = 0x47FF8}),
       nullptr},
      {"two steps, three stamps past 0xE8000",
       ProfileGranularity::Step,
       {compute_step(0), compute_step(1)},
       home({.tensor = 1, .tile = 7, .address = 0xA0000, .size = 0x47FF8}),
       "profile samples exhaust SRAM on tile 7"},
      {"allocation end beyond 32 bits",
       ProfileGranularity::Graph,
       {},
       home({.tensor = 1, .tile = 7, .address = 0xFFFFFF00, .size = 0x200}),
       "profile samples exhaust SRAM on tile 7"},
      {"allocation ending at the last byte",
       ProfileGranularity::Graph,
       {},
       home({.tensor = 1, .tile = 7, .address = 0xFFFFFFF0, .size = 0xF}),
       "profile samples exhaust SRAM on tile 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto programs = empty_programs(8);
    // Only tile 7 has steps and the allocation, so the other tiles take the plain 0x60000
    // placement and cannot cause the failure.
    programs[7].steps = c.steps;
    const auto profiled = profile(graph_with({c.allocation}, 8), programs, c.granularity);
    if (c.message == nullptr) {
      ASSERT_TRUE(profiled.has_value()) << profiled.error();
      const RegionSlice& slice = profiled->graph.host_outputs.back().slices.at(7);
      // When the buffer fits, these cases place it so that it ends exactly at the end of tile
      // memory.
      EXPECT_EQ(slice.tile_address + slice.size, 0xE8000u);
    } else {
      EXPECT_EQ(failure_text(profiled), c.message);
    }
  }
}

// Tile 0's four stamps take 16 bytes at file offset 0. Tile 1's two stamps take 8 bytes at offset
// 16. Together that is 24 bytes, which is the shape of 6 u32 words.
TEST(ProfiledLayout, StepSamplesOfTwoTilesFollowOneAnotherInTheBinding) {
  // Tile 0: [exchange, compute] gives synchronization, exchange and compute steps, four stamps;
  // tile 1: one compute step, two stamps.
  std::vector<LoweredTileProgram> programs = empty_programs(2);
  programs[0].steps = {active_exchange(0), compute_step(1)};
  programs[1].steps = {compute_step(1)};
  ExecutableGraph graph = graph_with({}, 2);
  // This earlier host output ends at file offset 16, so the profile samples are expected to start
  // 16 bytes into the host output image.
  graph.host_outputs.push_back(Binding{"output", "f32", {4}, {RegionSlice{2, 0xA0000, 0, 16}}});
  const auto profiled = profile(graph, programs, ProfileGranularity::Step);
  ASSERT_TRUE(profiled.has_value()) << profiled.error();

  // Logical tiles 0 and 1 are physical tiles 0 and 2 on the C600.
  ASSERT_EQ(profiled->graph.host_outputs.size(), 2u);
  // Existing host outputs keep their place and contents, and the profile binding is appended after
  // them.
  EXPECT_EQ(profiled->graph.host_outputs[0], graph.host_outputs[0]);
  EXPECT_EQ(profiled->graph.host_outputs[1],
            (Binding{"runtime-profile", "u32", {6},
                     {RegionSlice{0, 0x60000, 0, 16}, RegionSlice{2, 0x60000, 16, 8}}}));

  ASSERT_EQ(profiled->code.size(), 2u);
  EXPECT_EQ(profiled->code[0].initial, 0x60000u);
  // The flags have one entry per lowered step. Only the exchange step adds a stamp after its
  // synchronization, while both steps stamp when they end. With per-step stamps there is no single
  // aggregate end word.
  EXPECT_EQ(profiled->code[0].after_sync, (std::vector<bool>{true, false}));
  EXPECT_EQ(profiled->code[0].after_step, (std::vector<bool>{true, true}));
  EXPECT_EQ(profiled->code[0].aggregate_end, std::nullopt);
  EXPECT_EQ(profiled->code[1].after_sync, (std::vector<bool>{false}));
  EXPECT_EQ(profiled->code[1].after_step, (std::vector<bool>{true}));
  EXPECT_EQ(profiled->code[1].aggregate_end, std::nullopt);

  const ProfileLayout& layout = profiled->layout;
  // The offset is the end of the one earlier host output (offset 0 + size 16). It is not the sum
  // of the slices' sizes.
  EXPECT_EQ(layout.output_offset, 16u);
  ASSERT_EQ(layout.tiles.size(), 2u);
  EXPECT_EQ(layout.tiles[0].physical_tile, 0u);
  EXPECT_EQ(layout.tiles[0].file_offset, 0u);
  EXPECT_TRUE(layout.tiles[0].boundary_samples);
  ASSERT_EQ(layout.tiles[0].steps.size(), 3u);
  const ProfileStepKind kinds[] = {ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
                                   ProfileStepKind::Compute};
  // The profile steps get local indices 0, 1 and 2 in program order. The exchange step contributes
  // two profile steps, synchronization first.
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(layout.tiles[0].steps[k].local_index, k);
    EXPECT_EQ(layout.tiles[0].steps[k].kind, kinds[k]);
  }
  EXPECT_EQ(layout.tiles[1].physical_tile, 2u);
  EXPECT_EQ(layout.tiles[1].file_offset, 16u);
  EXPECT_TRUE(layout.tiles[1].boundary_samples);
  ASSERT_EQ(layout.tiles[1].steps.size(), 1u);
  EXPECT_EQ(layout.tiles[1].steps[0].kind, ProfileStepKind::Compute);
}

// Whatever the number of lowered steps, each tile gets one start/end pair. Tile 2's allocation
// ends at 0x70004, so its buffer starts at 0x70008. The file offsets run 0, 8, 16, and the shape
// is 3 tiles × 2 words = 6.
TEST(ProfiledLayout, GraphGranularityGivesEveryTileOnePairForTheWholeProgram) {
  std::vector<LoweredTileProgram> programs = empty_programs(3);
  programs[1].steps = {active_exchange(0), compute_step(1), compute_step(1)};
  const auto profiled = profile(graph_with({home({.tensor = 3, .tile = 2, .address = 0x70000, .size = 4})}, 3),
                                programs, ProfileGranularity::Graph);
  ASSERT_TRUE(profiled.has_value()) << profiled.error();

  // Under Graph granularity each tile's single step is this one, named "graph" with kind Compute.
  ipu_package::ProfileStep graph_step;
  graph_step.local_index = 0;
  graph_step.phase = 0;
  graph_step.epoch = 0;
  graph_step.operation = "graph";
  graph_step.kind = ProfileStepKind::Compute;
  const uint32_t physical[] = {0, 2, 64};
  const uint32_t initial[] = {0x60000, 0x60000, 0x70008};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(::testing::Message() << "tile " << k);
    const ProfileCode& code = profiled->code[k];
    EXPECT_EQ(code.initial, initial[k]);
    EXPECT_EQ(code.aggregate_end, std::optional<uint32_t>(initial[k] + 4));
    // One false flag of each kind per lowered step.
    EXPECT_EQ(code.after_sync, std::vector<bool>(programs[k].steps.size(), false));
    EXPECT_EQ(code.after_step, std::vector<bool>(programs[k].steps.size(), false));
    const ProfileTileLayout& tile = profiled->layout.tiles.at(k);
    // Graph granularity records no boundary samples.
    EXPECT_EQ(tile, (ProfileTileLayout{physical[k], 8 * k, {graph_step}, false}));
  }
  EXPECT_EQ(profiled->graph.host_outputs.back().shape, std::vector<uint32_t>{6});
  // Without earlier host outputs, the profile samples start at the beginning of the host output
  // image.
  EXPECT_EQ(profiled->layout.output_offset, 0u);
}

// The first binding's size is max(100 + 4, 0 + 8) = 104 and the second's is 16, so the samples
// start at 120. The binding in `outputs` adds nothing.
TEST(ProfiledLayout, OutputOffsetIsTheSumOfTheHostOutputSizes) {
  ExecutableGraph graph = graph_with({}, 1);
  // Sizes are the furthest slice ends (a hole counts), not the sums of slice sizes: 104 and 16.
  graph.host_outputs.push_back(
      Binding{"first", "u32", {26}, {RegionSlice{0, 0xA0000, 100, 4}, RegionSlice{2, 0xA0000, 0, 8}}});
  graph.host_outputs.push_back(Binding{"second", "u32", {4}, {RegionSlice{0, 0xA1000, 0, 16}}});
  // Plain outputs do not travel to the host.
  graph.outputs.push_back(Binding{"plain", "u32", {64}, {RegionSlice{0, 0xA2000, 0, 256}}});
  const auto profiled = profile(graph, empty_programs(1), ProfileGranularity::Phase);
  ASSERT_TRUE(profiled.has_value()) << profiled.error();
  EXPECT_EQ(profiled->layout.output_offset, 120u);
  EXPECT_EQ(profiled->graph.outputs, graph.outputs);
  ASSERT_EQ(profiled->graph.host_outputs.size(), 3u);
  EXPECT_EQ(profiled->graph.host_outputs[2].name, "runtime-profile");
  // A program without steps still has its start stamp.
  EXPECT_EQ(profiled->graph.host_outputs[2].slices, (std::vector<RegionSlice>{RegionSlice{0, 0x60000, 0, 4}}));
  EXPECT_EQ(profiled->graph.host_outputs[2].shape, std::vector<uint32_t>{1});
}

// The highest existing tensor id is 42, so tiles 0, 1 and 2 get ids 43, 44 and 45. Each buffer
// sits right after its tile's allocation end: 0xA0010, 0xA0020 and 0xA0110. These are above
// 0x60000 and already aligned to 8. Each buffer is 4 bytes because empty programs under Phase take
// one stamp.
TEST(ProfiledLayout, BuffersAreHomeTensorsAboveEveryTensorIdOnePerTile) {
  const std::vector<Allocation> allocations = {home({.tensor = 5, .tile = 0, .address = 0xA0000, .size = 0x10}),
                                               home({.tensor = 42, .tile = 1, .address = 0xA0000, .size = 0x20}),
                                               home({.tensor = 7, .tile = 2, .address = 0xA0100, .size = 0x10})};
  const ExecutableGraph graph = graph_with(allocations, 3);
  const auto profiled = profile(graph, empty_programs(3), ProfileGranularity::Phase);
  ASSERT_TRUE(profiled.has_value()) << profiled.error();
  // The given graph is unchanged; the copy has one more allocation per tile, after the schedule's.
  EXPECT_EQ(graph.schedule.allocations, allocations);
  EXPECT_TRUE(graph.host_outputs.empty());
  const std::vector<Allocation>& extended = profiled->graph.schedule.allocations;
  ASSERT_EQ(extended.size(), 6u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(extended[k], allocations[k]);
  const uint32_t addresses[] = {0xA0010, 0xA0020, 0xA0110};
  for (uint16_t tile = 0; tile < 3; ++tile) {
    SCOPED_TRACE(::testing::Message() << "tile " << tile);
    Allocation expected;
    expected.kind = ipu_compiler::AllocationKind::home();
    expected.tensor = ipu_compiler::TensorId{43u + tile};
    expected.tile = tile;
    expected.address = addresses[tile];
    expected.size = 4;
    expected.live_from = 0;
    // Profile buffers are live from 0 to the largest value, so nothing else may be scheduled over
    // them.
    expected.live_until = no_end;
    EXPECT_EQ(extended[3 + tile], expected);
  }

  // Without allocations the profile tensors start at 1.
  const auto bare = profile(graph_with({}, 2), empty_programs(2), ProfileGranularity::Phase);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  ASSERT_EQ(bare->graph.schedule.allocations.size(), 2u);
  EXPECT_EQ(bare->graph.schedule.allocations[0].tensor.value, 1u);
  EXPECT_EQ(bare->graph.schedule.allocations[1].tensor.value, 2u);
}

// Each case must fail with exactly the given message. Case order in the list matters only for the
// trace.
TEST(ProfiledLayout, Failures) {
  struct Case {
    const char* what;
    ExecutableGraph graph;
    std::vector<LoweredTileProgram> programs;
    const char* message;
  };
  std::vector<Case> cases;
  {
    ExecutableGraph graph = graph_with({}, 1);
    // Each binding's size is 2^63. Their sum is 2^64, which no longer fits the 64-bit output
    // offset.
    graph.host_outputs.push_back(Binding{"a", "u8", {0}, {RegionSlice{0, 0xA0000, uint64_t{1} << 63, 0}}});
    graph.host_outputs.push_back(Binding{"b", "u8", {0}, {RegionSlice{0, 0xA0000, uint64_t{1} << 63, 0}}});
    cases.push_back(
        {"host outputs beyond 64 bits", std::move(graph), empty_programs(1), "profile output offset overflow"});
  }
  {
    ExecutableGraph graph = graph_with({}, 1);
    // The slice end is `no_end + 1`, which overflows while the single binding's size is being
    // computed.
    graph.host_outputs.push_back(Binding{"a", "u8", {0}, {RegionSlice{0, 0xA0000, no_end, 1}}});
    cases.push_back({"host output size", std::move(graph), empty_programs(1), "host binding size overflow"});
  }
  cases.push_back({"largest tensor id",
                   graph_with({home({.tensor = no_end, .tile = 0, .address = 0xA0000, .size = 4})}, 1),
                   empty_programs(1), "profile tensor id overflow"});
  // The last tile's id would wrap round to 0 and name the same tensor as another.
  cases.push_back({"tensor id of a later tile",
                   graph_with({home({.tensor = no_end - 1, .tile = 0, .address = 0xA0000, .size = 4})}, 2),
                   empty_programs(2), "profile tensor id overflow"});
  {
    std::vector<LoweredTileProgram> programs = empty_programs(2);
    // Logical tile 1472 is one past the last of the C600's 1472 tiles, 0 to 1471.
    programs[1].tile = 1472;
    cases.push_back({"tile outside the topology", graph_with({}, 2), std::move(programs),
                     "logical tile 1472 is out of range"});
  }
  {
    // Memory is checked before the topology.
    std::vector<LoweredTileProgram> programs = empty_programs(1);
    programs[0].tile = 1472;
    cases.push_back({"tile outside the topology without room",
                     graph_with({home({.tensor = 1, .tile = 1472, .address = 0xA0000, .size = 0x48000})}, 1),
                     std::move(programs), "profile samples exhaust SRAM on tile 1472"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_text(profile(c.graph, c.programs, ProfileGranularity::Graph)), c.message);
  }
}

// A binding slice on a physical tile the device does not have (1472 and up) is refused before anything
// is laid out, naming the binding and the tile, whichever list the binding is in; tile 1471 is a tile.
TEST(ProfiledLayout, BindingSlicesOffTheDeviceAreRefusedByBindingAndTile) {
  struct Case {
    // A pointer to a member picks which of the graph's three binding lists receives the binding,
    // so one table covers all three lists.
    std::vector<Binding> ExecutableGraph::*list;
    uint32_t tile;
    const char* message;
  };
  const Case cases[] = {
      {&ExecutableGraph::host_inputs, 1472, "binding x has a slice on physical tile 1472 outside the topology"},
      {&ExecutableGraph::host_outputs, 4095, "binding x has a slice on physical tile 4095 outside the topology"},
      {&ExecutableGraph::outputs, 1472, "binding x has a slice on physical tile 1472 outside the topology"},
      {&ExecutableGraph::host_inputs, 1471, nullptr},
      {&ExecutableGraph::outputs, 1471, nullptr},
  };
  for (const Case& c : cases) {
    ExecutableGraph graph = graph_with({}, 1);
    (graph.*c.list)
        .push_back(Binding{"x", "u32", {2}, {RegionSlice{0, 0xA0000, 0, 4}, RegionSlice{c.tile, 0xA0000, 4, 4}}});
    const auto profiled = profile(graph, empty_programs(1), ProfileGranularity::Graph);
    if (c.message)
      EXPECT_EQ(failure_text(profiled), c.message) << c.tile;
    else
      EXPECT_TRUE(profiled.has_value()) << profiled.error();
  }
}

}  // namespace
}  // namespace ipu_runtime
