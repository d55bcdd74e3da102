// Packaging whole graphs: the package's tiles, segments, bindings and entry point, the completion
// tile, failures of the pipeline's own checks, and determinism.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/packaging.hpp"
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

[[maybe_unused]] ipu_compiler::Allocation home(uint16_t tile, uint64_t tensor, uint32_t address, uint32_t size) {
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

}  // namespace
}  // namespace ipu_runtime
