#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_compiler_testing/allocations.hpp"
#include "ipu_runtime/profiling.hpp"

using namespace ipu_runtime;
using ipu_compiler::Allocation;
using ipu_compiler::CommandMetadata;
using ipu_compiler::KernelCommand;
using ipu_compiler::OpId;
using ipu_compiler::Phase;
using ipu_compiler::SpecializationKey;
using ipu_compiler::TensorId;
using ipu_compiler_testing::home;
using ipu_compiler_testing::staging;
using ipu_package::Binding;
using ipu_package::MemoryProfile;
using ipu_package::MemoryRegion;
using ipu_package::RegionSlice;

namespace {

constexpr uint64_t forever = std::numeric_limits<uint64_t>::max();

// Logical tiles 1 and 2 of the C600 sit on physical tiles 2 and 64.
constexpr uint32_t physical_of_1 = 2;
constexpr uint32_t physical_of_2 = 64;

KernelCommand command(uint16_t tile, uint64_t output, std::vector<uint64_t> inputs, std::string operation,
                      CommandMetadata metadata) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{output};
  for (uint64_t input : inputs) c.inputs.push_back(TensorId{input});
  c.specialization = SpecializationKey{std::move(operation), {64, 64}, 6, "lhs", 8};
  c.metadata = std::move(metadata);
  return c;
}

Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{std::move(name), "f32", {16}, std::move(slices)};
}

RegionSlice slice(uint32_t tile, uint32_t address, uint64_t size) { return RegionSlice{tile, address, 0, size}; }

// Names of a tile's regions, in profile order.
std::vector<std::string> names(const MemoryProfile& profile, std::size_t tile) {
  std::vector<std::string> out;
  for (const MemoryRegion& region : profile.tiles.at(tile).regions) out.push_back(region.name);
  return out;
}

MemoryProfile build(const ExecutableGraph& graph) {
  auto profile = allocator_memory_profile(graph);
  EXPECT_TRUE(profile) << profile.error();
  return profile ? std::move(*profile) : MemoryProfile{};
}

// Phases: 0 exchange, 1 compute, 2 exchange, 3 exchange, 4 compute.
ExecutableGraph naming_graph() {
  ExecutableGraph graph;
  auto& schedule = graph.schedule;
  schedule.tile_count = 3;
  schedule.phases.push_back(Phase::exchange({}));
  schedule.phases.push_back(Phase::compute(
      OpId{1},
      {command(2, 6, {5}, "gemm_f32_64",
               {{"label", "layer 0 gemm"}, {"output_block_row", "2"}, {"output_block_column", "5"}}),
       command(1, 7, {}, "gemm_f32_64", {{"output_block_row", "1"}}),
       command(0, 8, {}, "gelu", {{"label", "layer 0 gelu"}, {"output_block_row", "0"}, {"output_block_column", "0"}}),
       command(2, 6, {}, "gelu", {{"label", "later writer"}}),
       command(1, 13, {}, "gemm", {{"output_block_row", "1"}, {"output_block_column", "1"}}),
       command(1, 14, {}, "xgemm_f32", {{"output_block_row", "1"}, {"output_block_column", "1"}})}));
  schedule.phases.push_back(Phase::exchange({}));
  schedule.phases.push_back(Phase::exchange({}));
  schedule.phases.push_back(Phase::compute(
      OpId{4},
      {command(1, 30, {10, 12}, "gelu", {}), command(0, 31, {9, 10}, "gemm_f32_64", {{"label", "layer 1 gemm"}})}));
  // Tile 0, one allocation per naming rule, at ascending addresses.
  schedule.allocations = {
      home({.tensor = 8, .tile = 0, .address = 0xA0000}),  // output of a command
      // Read by the next phase's command on the tile.
      staging({.tensor = 9, .tile = 0, .address = 0xA1000, .live_from = 3, .live_until = 4}, 3),
      // The same command's second input.
      staging({.tensor = 10, .tile = 0, .address = 0xA2000, .live_from = 3, .live_until = 4}, 3),
      // The next phase is an exchange phase.
      staging({.tensor = 9, .tile = 0, .address = 0xA3000, .live_from = 2, .live_until = 3}, 2),
      // No next phase.
      staging({.tensor = 11, .tile = 0, .address = 0xA4000, .live_from = 4, .live_until = 5}, 4),
      home({.tensor = 6, .tile = 0, .address = 0xA5000}),  // written on another tile only
      home({.tensor = 3, .tile = 0, .address = 0xA6000}),  // nothing known
      // Tile 1.
      home({.tensor = 7, .tile = 1, .address = 0xA0000}),   // a GEMM command without a column
      home({.tensor = 13, .tile = 1, .address = 0xA1000}),  // "gemm" without the underscore
      home({.tensor = 14, .tile = 1, .address = 0xA2000}),  // "gemm_" not at the start
      // Read by a command without a label.
      staging({.tensor = 12, .tile = 1, .address = 0xA3000, .live_from = 3, .live_until = 4}, 3),
      // Tile 2. The first of two writers is a GEMM with both block keys.
      home({.tensor = 6, .tile = 2, .address = 0xA0000}),
      // A written tensor is named by its writer, staged or not.
      staging({.tensor = 6, .tile = 2, .address = 0xA1000, .live_from = 0, .live_until = 1}, 0),
      // Read by the GEMM.
      staging({.tensor = 5, .tile = 2, .address = 0xA2000, .live_from = 0, .live_until = 1}, 0),
      // Read next phase only by a command on another tile.
      staging({.tensor = 10, .tile = 2, .address = 0xA3000, .live_from = 3, .live_until = 4}, 3),
  };
  return graph;
}

// What a write into a scratch file leaves there, the write's result, and how often it opened the file.
struct Written {
  Result<uint64_t> result;
  std::vector<char> bytes;
  int opens = 0;
};

Written write_streamed(const ExecutableGraph& graph) {
  char path[] = "/tmp/hestrel-memory-profile-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  Written written{0, {}, 0};
  written.result = write_allocator_memory_profile(graph, [&]() -> Result<ipu_package::OutputStream> {
    ++written.opens;
    return ipu_package::OutputStream(fd);
  });
  if (written.opens == 0) close(fd);
  std::ifstream file(path, std::ios::binary);
  written.bytes.assign(std::istreambuf_iterator<char>(file), {});
  unlink(path);
  return written;
}

std::vector<char> write_built(const MemoryProfile& profile) {
  char path[] = "/tmp/hestrel-memory-profile-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  const auto written = profile.write(ipu_package::OutputStream(fd));
  EXPECT_TRUE(written) << written.error();
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes(std::istreambuf_iterator<char>(file), {});
  unlink(path);
  return bytes;
}

}  // namespace

TEST(MemoryProfile, NamesFromCommandsAndFallbacks) {
  const MemoryProfile profile = build(naming_graph());
  EXPECT_EQ(profile.memory_base, 0x4C000u);
  EXPECT_EQ(profile.memory_size, 0x9C000u);
  ASSERT_EQ(profile.tiles.size(), 3u);
  EXPECT_EQ(names(profile, 0),
            (std::vector<std::string>{"output of layer 0 gelu", "input to layer 1 gemm", "input to layer 1 gemm",
                                      "tensor 9 staging for phase 2", "tensor 11 staging for phase 4", "tensor 6 home",
                                      "tensor 3 home"}));
  EXPECT_EQ(names(profile, 1), (std::vector<std::string>{"output of gemm_f32_64", "output of gemm",
                                                         "output of xgemm_f32", "input to gelu"}));
  EXPECT_EQ(names(profile, 2),
            (std::vector<std::string>{"GEMM accumulator block (2, 5)", "GEMM accumulator block (2, 5)",
                                      "input to layer 0 gemm", "tensor 10 staging for phase 3"}));
}

TEST(MemoryProfile, RegionFieldsAndTiles) {
  const MemoryProfile profile = build(naming_graph());
  ASSERT_EQ(profile.tiles.size(), 3u);
  EXPECT_EQ(profile.tiles[0].logical_tile, 0u);
  EXPECT_EQ(profile.tiles[0].physical_tile, 0u);
  EXPECT_EQ(profile.tiles[1].logical_tile, 1u);
  EXPECT_EQ(profile.tiles[1].physical_tile, physical_of_1);
  EXPECT_EQ(profile.tiles[2].logical_tile, 2u);
  EXPECT_EQ(profile.tiles[2].physical_tile, physical_of_2);
  EXPECT_EQ(profile.tiles[0].regions[0], (MemoryRegion{0xA0000, 64, "home", "output of layer 0 gelu", 8, 0, forever}));
  EXPECT_EQ(profile.tiles[0].regions[1],
            (MemoryRegion{0xA1000, 64, "exchange_staging", "input to layer 1 gemm", 9, 3, 4}));
}

TEST(MemoryProfile, TheFirstOfManyWritersNamesTheOutput) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 2;
  std::vector<KernelCommand> commands;
  for (int i = 0; i < 40; ++i) {
    commands.push_back(
        command(static_cast<uint16_t>(i % 2), 1, {}, "gelu", {{"label", "writer " + std::to_string(i)}}));
    commands.push_back(command(0, 100 + static_cast<uint64_t>(i), {}, "gelu", {}));
  }
  graph.schedule.phases.push_back(
      Phase::compute(OpId{0}, {command(1, 2, {}, "gelu", {{"label", "first of phase 0"}})}));
  graph.schedule.phases.push_back(Phase::compute(OpId{1}, std::move(commands)));
  graph.schedule.phases[0].as_compute()->commands.push_back(command(1, 1, {}, "gelu", {{"label", "phase 0 writer"}}));
  graph.schedule.allocations = {home({.tensor = 1, .tile = 0, .address = 0xA0000}),
                                home({.tensor = 1, .tile = 1, .address = 0xA0000}),
                                home({.tensor = 2, .tile = 1, .address = 0xA1000})};
  const MemoryProfile profile = build(graph);
  EXPECT_EQ(names(profile, 0), (std::vector<std::string>{"output of writer 0"}));
  EXPECT_EQ(names(profile, 1), (std::vector<std::string>{"output of phase 0 writer", "output of first of phase 0"}));
}

// Many commands on each tile, the same tensor ids on every tile: a tile's allocations are named by
// that tile's writers and readers only, a reader only in the phase after the staging, and the first
// of several writers wins.
TEST(MemoryProfile, WritersAndReadersAreLookedUpPerTileAmongMany) {
  constexpr uint64_t count = 60;
  ExecutableGraph graph;
  graph.schedule.tile_count = 2;
  // Phase 0 writes tensors 0..59 (all on tile 0, the first half on tile 1) and, on tile 1, reads the
  // second half of the staged tensors 100..159; phase 2 reads them (all on tile 0, the first half on
  // tile 1). Tile 5 is past the count: its command names nothing.
  std::vector<KernelCommand> writers, readers;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    writers.push_back(command(0, i, {}, "gelu", {{"label", "writer " + n + " on 0"}}));
    readers.push_back(command(0, 200 + i, {500, 100 + i}, "gelu", {{"label", "reader " + n + " on 0"}}));
    if (i < count / 2) {
      writers.push_back(command(1, i, {}, "gelu", {{"label", "writer " + n + " on 1"}}));
      readers.push_back(command(1, 200 + i, {100 + i}, "gelu", {{"label", "reader " + n + " on 1"}}));
    } else {
      writers.push_back(command(1, 300 + i, {100 + i}, "gelu", {{"label", "phase 0 reader " + n}}));
    }
  }
  writers.push_back(command(0, 7, {}, "gelu", {{"label", "second writer of 7"}}));
  writers.push_back(command(5, count - 1, {100 + count - 1}, "gelu", {{"label", "off the profile"}}));
  graph.schedule.phases.push_back(Phase::compute(OpId{0}, std::move(writers)));
  graph.schedule.phases.push_back(Phase::exchange({}));
  graph.schedule.phases.push_back(Phase::compute(OpId{2}, std::move(readers)));
  for (uint16_t tile = 0; tile < 2; ++tile)
    for (uint64_t i = 0; i < count; ++i) {
      graph.schedule.allocations.push_back(
          home({.tensor = i, .tile = tile, .address = 0xA0000 + static_cast<uint32_t>(i) * 0x100}));
      graph.schedule.allocations.push_back(staging(
          {.tensor = 100 + i, .tile = tile, .address = 0xB0000 + static_cast<uint32_t>(i) * 0x100, .live_from = 1,
           .live_until = 2},
          1));
    }

  std::vector<std::string> tile_0, tile_1;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    tile_0.push_back("output of writer " + n + " on 0");
    tile_1.push_back(i < count / 2 ? "output of writer " + n + " on 1" : "tensor " + n + " home");
  }
  for (uint64_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    tile_0.push_back("input to reader " + n + " on 0");
    tile_1.push_back(i < count / 2 ? "input to reader " + n + " on 1"
                                   : "tensor " + std::to_string(100 + i) + " staging for phase 1");
  }
  const MemoryProfile profile = build(graph);
  EXPECT_EQ(names(profile, 0), tile_0);
  EXPECT_EQ(names(profile, 1), tile_1);
}

TEST(MemoryProfile, AllocationsOnTilesPastTheCountAreLeftOut) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 2;
  graph.schedule.allocations = {home({.tensor = 1, .tile = 2, .address = 0xA0000}),
                                home({.tensor = 2, .tile = 1, .address = 0xA0000}),
                                home({.tensor = 3, .tile = 0, .address = 0xA0000})};
  const MemoryProfile profile = build(graph);
  ASSERT_EQ(profile.tiles.size(), 2u);
  EXPECT_EQ(names(profile, 0), (std::vector<std::string>{"tensor 3 home"}));
  EXPECT_EQ(names(profile, 1), (std::vector<std::string>{"tensor 2 home"}));
}

TEST(MemoryProfile, BindingNamesJoinedInByteOrder) {
  ExecutableGraph graph = naming_graph();
  // Over tile 0's first allocation [0xA0000, 0xA0040): the weight binding comes first and its slice
  // lies highest, the input covers it with two slices, and upper-case "Z" sorts before lower case.
  graph.host_inputs = {binding("layer_0_weight", {slice(0, 0xA003F, 0x10)}),
                       binding("input", {slice(0, 0xA0000, 0x20), slice(0, 0xA0030, 0x100)})};
  graph.outputs = {binding("Zeta", {slice(0, 0xA0010, 1)})};
  const MemoryProfile profile = build(graph);
  EXPECT_EQ(profile.tiles[0].regions[0].name, "Zeta, input, layer_0_weight");
  // A binding name wins over every other rule; the other regions keep theirs.
  EXPECT_EQ(profile.tiles[0].regions[1].name, "input to layer 1 gemm");
}

TEST(MemoryProfile, OverlapIsStrictAtBothEnds) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  graph.schedule.allocations = {home({.tensor = 1, .tile = 0, .address = 0xA0100, .size = 0x100}),
                                home({.tensor = 2, .tile = 0, .address = 0xA0300, .size = 0}),
                                home({.tensor = 3, .tile = 0, .address = 0xA0400, .size = 0})};
  graph.host_inputs = {binding("before", {slice(0, 0xA0000, 0x100)}),  // ends at the address
                       binding("after", {slice(0, 0xA0200, 0x100)}),   // starts at the end
                       binding("around", {slice(0, 0xA03F0, 0x20)}),   // holds 0xA0400 strictly inside
                       binding("from", {slice(0, 0xA0300, 0x40)})};    // starts at a size-0 address
  const MemoryProfile profile = build(graph);
  EXPECT_EQ(names(profile, 0), (std::vector<std::string>{"tensor 1 home", "tensor 2 home", "around"}));
}

TEST(MemoryProfile, ALongEarlySliceIsFoundBehindShortLaterOnes) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  graph.schedule.allocations = {home({.tensor = 1, .tile = 0, .address = 0xB8000, .size = 0x10})};
  graph.host_outputs = {binding("big", {slice(0, 0xB0000, 0x10000)}),
                        binding("small", {slice(0, 0xB0100, 0x100), slice(0, 0xB7000, 0x1000)})};
  EXPECT_EQ(names(build(graph), 0), (std::vector<std::string>{"big"}));
}

TEST(MemoryProfile, EverySliceListCountsAndSlicesUsePhysicalTiles) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 3;
  graph.schedule.allocations = {home({.tensor = 1, .tile = 0, .address = 0xA0000}),
                                home({.tensor = 2, .tile = 1, .address = 0xA0000}),
                                home({.tensor = 3, .tile = 2, .address = 0xA0000})};
  // Each slice sits on the physical tile of one logical tile; the decoy on physical tile 1 matches
  // no logical tile of the three.
  graph.host_inputs = {binding("in", {slice(0, 0xA0000, 4)})};
  graph.host_outputs = {binding("out", {slice(physical_of_1, 0xA0000, 4)})};
  graph.outputs = {binding("done", {slice(physical_of_2, 0xA0000, 4)}), binding("decoy", {slice(1, 0xA0000, 64)})};
  const MemoryProfile profile = build(graph);
  EXPECT_EQ(names(profile, 0), (std::vector<std::string>{"in"}));
  EXPECT_EQ(names(profile, 1), (std::vector<std::string>{"out"}));
  EXPECT_EQ(names(profile, 2), (std::vector<std::string>{"done"}));
}

TEST(MemoryProfile, SizesAndEndsSaturate) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  graph.schedule.allocations = {home({.tensor = 1, .tile = 0, .address = 0xFFFFFF00, .size = 0x1000}),
                                home({.tensor = 2, .tile = 0, .address = 0xE7000, .size = 0x10})};
  // A slice size past 32 bits reaches the top of the address space instead of wrapping short.
  graph.host_inputs = {binding("huge", {slice(0, 0xE0000, uint64_t{1} << 40)})};
  const MemoryProfile profile = build(graph);
  EXPECT_EQ(names(profile, 0), (std::vector<std::string>{"huge", "huge"}));
  EXPECT_EQ(profile.tiles[0].regions[1].size, 0x1000u);
}

TEST(MemoryProfile, RegionsWithOneAddressFollowTheirLifetimes) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  graph.schedule.allocations = {
      home({.tensor = 1, .tile = 0, .address = 0xC0000, .size = 64, .live_from = 5, .live_until = 9}),
      home({.tensor = 2, .tile = 0, .address = 0xC0000, .size = 64, .live_from = 2, .live_until = 9}),
      home({.tensor = 3, .tile = 0, .address = 0xC0000, .size = 64, .live_from = 2, .live_until = 3}),
      home({.tensor = 4, .tile = 0, .address = 0xBFF00, .size = 64, .live_from = 7, .live_until = 7}),
      home({.tensor = 5, .tile = 0, .address = 0xC0000, .size = 64, .live_from = 2, .live_until = 3})};
  const MemoryProfile profile = build(graph);
  std::vector<uint64_t> tensors;
  for (const MemoryRegion& region : profile.tiles[0].regions) tensors.push_back(*region.tensor);
  // Equal keys keep allocation order (3 before 5).
  EXPECT_EQ(tensors, (std::vector<uint64_t>{4, 3, 5, 2, 1}));
}

TEST(MemoryProfile, TooManyLogicalTiles) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1473;
  const auto profile = allocator_memory_profile(graph);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().to_string(), "logical tile 1472 is out of range");
  EXPECT_EQ(profile.error().kind(), Error::Kind::Exchange);
  graph.schedule.tile_count = 1472;
  const auto full = allocator_memory_profile(graph);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->tiles.size(), 1472u);
  EXPECT_EQ(full->tiles.back().logical_tile, 1471u);
}

TEST(MemoryProfile, ASliceOnATileTheDeviceDoesNotHaveIsRefused) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  graph.host_inputs = {binding("input", {slice(1471, 0xA0000, 4)})};
  ASSERT_TRUE(allocator_memory_profile(graph));
  graph.host_outputs = {binding("output", {slice(0, 0xA0000, 4), slice(1472, 0xA0000, 4)})};
  const auto profile = allocator_memory_profile(graph);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().to_string(), "binding output has a slice on physical tile 1472 outside the topology");
  graph.host_outputs.clear();
  graph.outputs = {binding("runtime-completion", {slice(0xFFFFFFFF, 0xA0000, 4)})};
  EXPECT_EQ(allocator_memory_profile(graph).error().to_string(),
            "binding runtime-completion has a slice on physical tile 4294967295 outside the topology");
}

// Written a tile at a time, the file is the built profile's file: every naming rule, binding names
// and a tile with several regions.
TEST(MemoryProfile, WrittenStraightAsTheBuiltProfileIsWritten) {
  ExecutableGraph graph = naming_graph();
  graph.host_inputs = {binding("layer_0_weight", {slice(0, 0xA003F, 0x10)}),
                       binding("input", {slice(0, 0xA0000, 0x20), slice(physical_of_2, 0xA2000, 0x100)})};
  const Written written = write_streamed(graph);
  ASSERT_TRUE(written.result) << written.result.error();
  EXPECT_EQ(*written.result, 3u);
  EXPECT_EQ(written.opens, 1);
  const MemoryProfile profile = build(graph);
  ASSERT_EQ(profile.tiles[2].regions[2].name, "input");
  EXPECT_EQ(written.bytes, write_built(profile));
}

// A graph without a profile opens no file and fails as the built profile does; a failed open is the
// write's failure.
TEST(MemoryProfile, WrittenStraightOpensNoFileForAGraphWithoutAProfile) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1473;
  Written written = write_streamed(graph);
  ASSERT_FALSE(written.result);
  EXPECT_EQ(written.result.error().to_string(), "logical tile 1472 is out of range");
  EXPECT_EQ(written.opens, 0);

  graph.schedule.tile_count = 1;
  graph.outputs = {binding("done", {slice(1472, 0xA0000, 4)})};
  written = write_streamed(graph);
  ASSERT_FALSE(written.result);
  EXPECT_EQ(written.result.error().to_string(), "binding done has a slice on physical tile 1472 outside the topology");
  EXPECT_EQ(written.opens, 0);

  graph.outputs.clear();
  const auto refused = write_allocator_memory_profile(graph, [] { return Result<ipu_package::OutputStream>(fail("no room")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "no room");
}
