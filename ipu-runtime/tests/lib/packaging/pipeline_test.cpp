// Packaging whole graphs: the package's tiles, segments, bindings and entry point, the completion
// tile, failures of the pipeline's own checks, and determinism.

#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/packaging.hpp"
#include "static_codegen/control_program.hpp"
#include "support/failure.hpp"
#include "support/kernel_objects.hpp"
#include "support/package_reading.hpp"

namespace ipu_runtime {
namespace {

using ipu_runtime::testing::device_kernel_objects;
using ipu_runtime::testing::find_tile;
using ipu_runtime::testing::segment_holding;
using ipu_runtime::testing::segments_with_flags;
using ipu_runtime::testing::word_at;
using ipu_runtime_testing::failure;

constexpr uint16_t c600_tiles = 1472;

// A C600 schedule with no phases: every tile only runs to completion.
ExecutableGraph idle_graph() {
  ExecutableGraph graph;
  graph.schedule.tile_count = c600_tiles;
  return graph;
}

ipu_compiler::Allocation home(uint16_t tile, uint64_t tensor, uint32_t address, uint32_t size) {
  ipu_compiler::Allocation allocation;
  allocation.kind = ipu_compiler::AllocationKind::home();
  allocation.tensor = ipu_compiler::TensorId{tensor};
  allocation.tile = tile;
  allocation.address = address;
  allocation.size = size;
  return allocation;
}

TEST(PackageGraph, IdleGraphGivesEveryTileItsStubImageProgramAndRuntimeBlock) {
  const auto app = package_graph(idle_graph(), device_kernel_objects());
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_EQ(app->tiles.size(), c600_tiles);
  EXPECT_TRUE(app->validate().has_value());

  std::set<uint32_t> physical;
  for (std::size_t k = 0; k < app->tiles.size(); ++k) {
    const ipu_package::TileImage& tile = app->tiles[k];
    SCOPED_TRACE(::testing::Message() << "physical tile " << tile.physical_tile);
    physical.insert(tile.physical_tile);
    if (k > 0) {
      EXPECT_LT(app->tiles[k - 1].physical_tile, tile.physical_tile);
    }
    EXPECT_EQ(tile.entry_point, 0x4C010u);
    EXPECT_EQ(tile.command_address, 0u);

    // Without exchanges and host transfers: stub, image and program (flags 5) and the runtime
    // block's zero bytes (flags 7) only; no plan region is written.
    for (const auto& segment : tile.segments) {
      EXPECT_TRUE(segment.flags == 5 || segment.flags == 7) << segment.flags;
      EXPECT_EQ(segment.blob_offset, 0u);
      EXPECT_EQ(segment.memory_size, segment.file_size);
      if (segment.flags == 7) {
        for (uint8_t byte : ipu_runtime::testing::segment_bytes(*app, segment)) ASSERT_EQ(byte, 0);
      }
    }
    EXPECT_FALSE(segments_with_flags(tile, 7).empty());
    const auto code = segments_with_flags(tile, 5);
    ASSERT_EQ(code.size(), 3u);
    EXPECT_EQ(code[0]->address, 0x4C010u);
    EXPECT_EQ(code[0]->file_size, 8u);

    // The stub: setzi m0, entry; br m0. The runtime's start routine opens its image (the runtime
    // object goes first to the linker and its code section opens with the start label).
    const uint32_t image_base = code[1]->address;
    EXPECT_EQ(word_at(*app, tile, 0x4C010), 0x19000000u | image_base);
    EXPECT_EQ(word_at(*app, tile, 0x4C014), 0x43000000u);

    // The runtime block ends at the completion word, which lies in a zero-filled static data segment,
    // at least 2016 bytes after the block's start.
    const ipu_package::Segment* data = segment_holding(tile, tile.diagnostic_address);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->flags, 7u);
    EXPECT_EQ(word_at(*app, tile, tile.diagnostic_address), 0u);
    EXPECT_EQ(tile.diagnostic_address % 8, 0u);
    EXPECT_GE(tile.diagnostic_address - data->address, 2016u);
  }
  EXPECT_EQ(physical.size(), c600_tiles);

  // No outputs: the completion tile is logical tile 0, physical 0.
  ASSERT_EQ(app->outputs.size(), 1u);
  const ipu_package::Binding& completion = app->outputs.back();
  EXPECT_EQ(completion.name, "runtime-completion");
  EXPECT_EQ(completion.dtype, "u32");
  EXPECT_EQ(completion.shape, std::vector<uint32_t>{1});
  ASSERT_EQ(completion.slices.size(), 1u);
  EXPECT_EQ(completion.slices[0].tile, 0u);
  EXPECT_EQ(completion.slices[0].tile_address, find_tile(*app, 0)->diagnostic_address);
  EXPECT_EQ(completion.slices[0].file_offset, 0u);
  EXPECT_EQ(completion.slices[0].size, 4u);

  ASSERT_EQ(app->entry_points.size(), 1u);
  EXPECT_EQ(app->entry_points[0], (ipu_package::EntryPoint{"graph", 0, 1}));
  EXPECT_TRUE(app->inputs.empty());
  EXPECT_TRUE(app->weights.empty());
  EXPECT_TRUE(app->device_config_writes.empty());
}


ExecutableGraph graph_with_output(uint32_t physical_tile) {
  ExecutableGraph graph = idle_graph();
  graph.outputs.push_back(ipu_package::Binding{"nothing", "u32", {0}, {}});
  graph.outputs.push_back(
      ipu_package::Binding{"result", "f32", {4}, {ipu_package::RegionSlice{physical_tile, 0xA0000, 0, 16}}});
  return graph;
}

TEST(PackageGraph, CompletionTileIsTheFirstOutputSlicesTile) {
  const uint16_t physical = ipu_exchange::Topology::c600().logical_to_physical.at(100);
  ASSERT_NE(physical, 0);
  ExecutableGraph graph = graph_with_output(physical);
  graph.schedule.allocations.push_back(home(100, 4, 0xA0000, 16));
  const auto app = package_graph(graph, device_kernel_objects());
  ASSERT_TRUE(app.has_value()) << app.error();
  // The graph's outputs in order, then the completion binding.
  ASSERT_EQ(app->outputs.size(), 3u);
  EXPECT_EQ(app->outputs[0], graph.outputs[0]);
  EXPECT_EQ(app->outputs[1], graph.outputs[1]);
  const ipu_package::Binding& completion = app->outputs[2];
  EXPECT_EQ(completion.name, "runtime-completion");
  ASSERT_EQ(completion.slices.size(), 1u);
  EXPECT_EQ(completion.slices[0].tile, physical);
  const ipu_package::TileImage* tile = find_tile(*app, physical);
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(completion.slices[0].tile_address, tile->diagnostic_address);
  // Each tile has its own completion word: tile 0's would be a different binding.
  EXPECT_NE(find_tile(*app, 0)->diagnostic_address, 0u);
}

TEST(PackageGraph, PipelineChecksFail) {
  struct Case {
    const char* what;
    ExecutableGraph graph;
    const char* message;
  };
  std::vector<Case> cases;
  {
    ExecutableGraph graph = idle_graph();
    graph.schedule.tile_count = 1471;
    cases.push_back({"schedule for fewer tiles", std::move(graph),
                     "the direct C600 runtime requires a schedule for every discovered tile"});
  }
  {
    ExecutableGraph graph = idle_graph();
    graph.schedule.allocations = {home(2, 1, 0xA0000, 16), home(1472, 2, 0xA0000, 16)};
    cases.push_back({"allocation past the last tile", std::move(graph), "allocation tile exceeds schedule tile count"});
  }
  {
    ExecutableGraph graph = idle_graph();
    graph.schedule.allocations = {home(2, 1, 0xFFFFFFF0, 0x20)};
    cases.push_back({"allocation end past 2^32", std::move(graph), "allocation address overflow"});
  }
  {
    // The empty plan region [0x58000, 0x58000) lies strictly inside the tensor.
    ExecutableGraph graph = idle_graph();
    graph.schedule.allocations = {home(3, 7, 0x57FF0, 0x20)};
    cases.push_back({"tensor across 0x58000", std::move(graph),
                     "static runtime 0x58000..0x58000 overlaps tensor 7 on tile 3 at 0x57ff0..0x58010"});
  }
  cases.push_back({"completion tile not in the schedule", graph_with_output(3000),
                   "diagnostic completion tile is outside the schedule"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto error = failure(package_graph(c.graph, device_kernel_objects()));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->to_string(), c.message);
  }
  // A tensor that ends where the plan region starts is no overlap.
  ExecutableGraph touching = idle_graph();
  touching.schedule.allocations = {home(3, 7, 0x57FF0, 0x10)};
  EXPECT_TRUE(package_graph(touching, device_kernel_objects()).has_value());
}

TEST(PackageGraph, LinkFailurePassesTheLinkerError) {
  // Objects without the runtime's entry symbol cannot be linked.
  const std::vector<std::vector<uint8_t>> objects{device_kernel_objects()[1], device_kernel_objects()[2]};
  const auto error = failure(package_graph(idle_graph(), objects));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), Error::Kind::Elf);
}

TEST(PackageGraph, LaterInitialBufferAtTheSameTileAndAddressReplacesTheEarlier) {
  ExecutableGraph graph = idle_graph();
  graph.schedule.allocations = {home(2, 1, 0xA0000, 0x200)};
  graph.initial_buffers = {InitialBuffer{2, 0xA0000, {0x11111111, 0x22222222}}, InitialBuffer{2, 0xA0100, {5}},
                           InitialBuffer{2, 0xA0000, {0x33333333}}};
  const auto app = package_graph(graph, device_kernel_objects());
  ASSERT_TRUE(app.has_value()) << app.error();
  const uint16_t physical = ipu_exchange::Topology::c600().logical_to_physical.at(2);
  const auto initial = segments_with_flags(*find_tile(*app, physical), 3);
  ASSERT_EQ(initial.size(), 2u);
  EXPECT_EQ(initial[0]->address, 0xA0000u);
  EXPECT_EQ(initial[0]->file_size, 4u);
  EXPECT_EQ(word_at(*app, *find_tile(*app, physical), 0xA0000), 0x33333333u);
  EXPECT_EQ(initial[1]->address, 0xA0100u);
  EXPECT_EQ(word_at(*app, *find_tile(*app, physical), 0xA0100), 5u);
  // No other tile has initial data.
  std::size_t tiles_with_data = 0;
  for (const auto& tile : app->tiles) tiles_with_data += !segments_with_flags(tile, 3).empty();
  EXPECT_EQ(tiles_with_data, 1u);
}

struct HandedIn : ::testing::Test {
  static const std::vector<ipu_compiler::LoweredTileProgram>& idle_programs() {
    static const auto programs = [] {
      auto lowered = idle_graph().schedule.lower_tile_programs(ipu_exchange::Topology::c600());
      EXPECT_TRUE(lowered.has_value());
      return lowered ? *lowered : std::vector<ipu_compiler::LoweredTileProgram>{};
    }();
    return programs;
  }
  static std::optional<Error> package_with(const std::vector<ipu_compiler::LoweredTileProgram>& programs,
                                           std::span<const ProfileCode> profile = {}) {
    return failure(package_graph_impl(idle_graph(), device_kernel_objects(), profile,
                                      std::span<const ipu_compiler::LoweredTileProgram>(programs), {}));
  }
};

TEST_F(HandedIn, ProgramsOfLoweringPackageAsWithoutThem) {
  const auto lowered = package_graph(idle_graph(), device_kernel_objects());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  const auto handed = package_graph_impl(idle_graph(), device_kernel_objects(), {},
                                         std::span<const ipu_compiler::LoweredTileProgram>(idle_programs()), {});
  ASSERT_TRUE(handed.has_value()) << handed.error();
  EXPECT_EQ(handed->build_digest(), lowered->build_digest());
}

TEST_F(HandedIn, ProgramsNotOnePerTileInLogicalOrderAreRefused) {
  constexpr const char* refused = "lowered tile programs must be one per tile in logical tile order";
  auto swapped = idle_programs();
  std::swap(swapped[0], swapped[1]);
  EXPECT_EQ(package_with(swapped).value_or(Error::message("")).to_string(), refused);
  auto short_list = idle_programs();
  short_list.pop_back();
  EXPECT_EQ(package_with(short_list).value_or(Error::message("")).to_string(), refused);
  auto extra = idle_programs();
  extra.push_back(extra.back());
  extra.back().tile = 1472;
  EXPECT_EQ(package_with(extra).value_or(Error::message("")).to_string(), refused);
}

TEST_F(HandedIn, ExchangeCountsMustAgree) {
  auto programs = idle_programs();
  programs[5].steps.push_back(
      {ipu_compiler::LoweredTileStep::Exchange{0, 0, std::make_shared<const std::vector<uint32_t>>(
                                                         std::vector<uint32_t>{0x40C00000, 0x41800001, 0x43A00000})}});
  EXPECT_EQ(package_with(programs).value_or(Error::message("")).to_string(),
            "per-tile programs disagree on exchange launch count");
}

TEST_F(HandedIn, ProfileCodeForAnotherTileCountIsRefused) {
  const std::vector<ProfileCode> profile(3);
  EXPECT_EQ(package_with(idle_programs(), profile).value_or(Error::message("")).to_string(),
            "profile layout tile count differs from schedule");
}

}  // namespace
}  // namespace ipu_runtime
