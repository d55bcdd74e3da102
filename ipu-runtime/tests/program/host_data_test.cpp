/*
 * Tests build_host_data and executable_graph. build_host_data turns a BlockedMlpPlan and a Shape
 * into host bindings: the input, one weight per layer, and the output, each with per-block region
 * slices on physical tiles. It also lays out an input image that is built only on demand.
 * executable_graph joins those bindings with the plan's schedule. A fixture gives a 16 x 16,
 * two-layer plan whose blocks sit on known logical tiles and addresses. The tests check slice
 * offsets and sizes and sample image elements against a closed-form pattern. They also confirm
 * that overflowing blocks, oversized shapes and off-card tiles fail while the host data is laid
 * out.
 */
#include "hestrel/host_data.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_exchange/topology.hpp"
#include "support/failure.hpp"

using ipu_compiler::BlockedMlpPlan;
using ipu_compiler::BlockPlacement;
using ipu_package::Binding;
using ipu_package::RegionSlice;
using ipu_runtime::hestrel::build_host_data;
using ipu_runtime::hestrel::executable_graph;
using ipu_runtime::hestrel::HostData;
using ipu_runtime::hestrel::Shape;
using ipu_runtime_testing::failure;

namespace {

// Builds a placement with only the fields these tests read; everything else keeps BlockPlacement's
// defaults.
BlockPlacement block(uint16_t tile, uint32_t address, uint16_t row_start, uint16_t rows, uint16_t column_start,
                     uint16_t columns) {
  BlockPlacement placement;
  placement.tile = tile;
  placement.address = address;
  placement.row_start = row_start;
  placement.rows = rows;
  placement.column_start = column_start;
  placement.columns = columns;
  return placement;
}

float element(const std::vector<uint8_t>& image, size_t index) {
  uint32_t bits = 0;
  // Assembles the four bytes from the highest address down, so the image is read as little-endian
  // f32: index 1 reads bytes 4 through 7.
  for (int b = 3; b >= 0; --b) bits = bits << 8 | image.at(index * 4 + static_cast<size_t>(b));
  return std::bit_cast<float>(bits);
}

// A 16 x 16 MLP with two layers: the input in two 16 x 8 blocks, each layer's weights in one 16 x 16
// block, the output in one.
class HostDataTest : public ::testing::Test {
 protected:
  HostDataTest() {
    plan.schedule.tile_count = 1472;
    // The two input blocks split the 16 columns into 0..7 and 8..15, and each holds 16 x 8 x 4 =
    // 512 bytes.
    plan.input = {block(5, 0xA0000, 0, 16, 0, 8), block(7, 0xA0200, 0, 16, 8, 8)};
    // With tile_count 1472, tile 1471 is the last logical tile, so the topology lookup is
    // exercised at its upper edge.
    plan.weights = {{block(3, 0xB0000, 0, 16, 0, 16)}, {block(1471, 0xB4000, 0, 16, 0, 16)}};
    plan.output = {block(9, 0xC0000, 0, 16, 0, 16)};
  }

  BlockedMlpPlan plan;
  // Batch 16, width 16 and 2 layers, with row block dimension 13, in the field order the packaged
  // event logs them.
  const Shape shape{16, 16, 2, 13};
};

// Slices name physical tiles.
uint32_t physical(uint16_t logical) { return ipu_exchange::Topology::c600().logical_to_physical.at(logical); }

// Each slice is compared field by field, so a failure names the binding and the slice index; every
// binding here is a 16 x 16 f32 matrix.
void expect_binding(const Binding& binding, const std::string& name, const std::vector<RegionSlice>& slices) {
  EXPECT_EQ(binding.name, name);
  EXPECT_EQ(binding.dtype, "f32") << name;
  EXPECT_EQ(binding.shape, (std::vector<uint32_t>{16, 16})) << name;
  ASSERT_EQ(binding.slices.size(), slices.size()) << name;
  for (size_t i = 0; i < slices.size(); ++i) {
    EXPECT_EQ(binding.slices[i].tile, slices[i].tile) << name << " slice " << i;
    EXPECT_EQ(binding.slices[i].tile_address, slices[i].tile_address) << name << " slice " << i;
    EXPECT_EQ(binding.slices[i].file_offset, slices[i].file_offset) << name << " slice " << i;
    EXPECT_EQ(binding.slices[i].size, slices[i].size) << name << " slice " << i;
  }
}

TEST_F(HostDataTest, BindingsInOrderWithTheirSlices) {
  const auto host = build_host_data(plan, shape);
  ASSERT_TRUE(host) << host.error().debug_string();
  ASSERT_EQ(host->inputs.size(), 3u);
  // file_offset counts bytes within the binding: the second input block starts at 512, right after
  // the first 16 x 8 x 4-byte block.
  expect_binding(host->inputs[0], "input",
                 {RegionSlice{physical(5), 0xA0000, 0, 512}, RegionSlice{physical(7), 0xA0200, 512, 512}});
  expect_binding(host->inputs[1], "layer_0_weight", {RegionSlice{physical(3), 0xB0000, 0, 1024}});
  expect_binding(host->inputs[2], "layer_1_weight", {RegionSlice{physical(1471), 0xB4000, 0, 1024}});
  expect_binding(host->output, "output", {RegionSlice{physical(9), 0xC0000, 0, 1024}});
}

TEST_F(HostDataTest, ImageIsTheInputThenEachLayersWeights) {
  const auto host = build_host_data(plan, shape);
  ASSERT_TRUE(host) << host.error().debug_string();
  const auto built = host->input_image.build();
  ASSERT_TRUE(built) << built.error().debug_string();
  const std::vector<uint8_t>& image = *built;
  // 4 bytes times (256 input elements plus 2 x 256 weight elements) gives 3072 bytes.
  ASSERT_EQ(image.size(), 4u * (16 * 16 + 2 * 16 * 16));
  EXPECT_EQ(host->input_image.size(), image.size());

  // Input, strips of 8 columns row by row: element (r, c) is ((3r + c) mod 17 - 8) / 16.
  EXPECT_EQ(element(image, 0), -0.5f);      // (0, 0)
  EXPECT_EQ(element(image, 1), -0.4375f);   // (0, 1)
  // Index 8 starts row 1 because each strip of the first block is 8 columns wide; k = 3 gives (3 -
  // 8) / 16 = -0.3125.
  EXPECT_EQ(element(image, 8), -0.3125f);   // (1, 0): k = 3
  EXPECT_EQ(element(image, 121), 0.25f);    // (15, 1): k = 46, 46 mod 17 = 12
  // Index 129 is 128 + 1: the second block begins after 16 x 8 elements and its column 0 is matrix
  // column 8, so k = 9 gives (9 - 8) / 16 = 0.0625.
  EXPECT_EQ(element(image, 129), 0.0625f);  // second block (0, 9): k = 9
  EXPECT_EQ(element(image, 136), 0.1875f);  // second block (1, 8): k = 11

  // Weights: tiles of 8 rows x 16 columns, column by column, the columns of a tile in the order
  // 0, 1, 8, 9, 2, 3, ...; diagonal elements are 0.75 + layer / 32, all others 0.
  const size_t layer0 = 256;
  // These are element offsets, not bytes: the input fills elements 0..255 and layer 0's weights
  // fill 256..511.
  const size_t layer1 = 512;
  EXPECT_EQ(element(image, layer0 + 0), 0.75f);    // (0, 0)
  EXPECT_EQ(element(image, layer0 + 1), 0.0f);     // (1, 0)
  // The first 8 indices are column 0 of the tile and the next 8 are column 1, so index 9 is row 1
  // of column 1, on the diagonal.
  EXPECT_EQ(element(image, layer0 + 9), 0.75f);    // (1, 1)
  EXPECT_EQ(element(image, layer0 + 18), 0.0f);    // (2, 8)
  EXPECT_EQ(element(image, layer0 + 34), 0.75f);   // (2, 2)
  // Index 144 lies in the second 8-row tile (128 and up); offset 16 there is the third column in
  // the order, column 8, row 8.
  EXPECT_EQ(element(image, layer0 + 144), 0.75f);  // (8, 8)
  EXPECT_EQ(element(image, layer0 + 255), 0.75f);  // (15, 15)
  // Layer 1's diagonal is 0.75 + 1/32 = 0.78125.
  EXPECT_EQ(element(image, layer1 + 0), 0.78125f);
  EXPECT_EQ(element(image, layer1 + 144), 0.78125f);
  for (const size_t base : {layer0, layer1}) {
    int nonzero = 0;
    // Exactly sixteen nonzero values per layer confirms that only the diagonal is set.
    for (size_t i = 0; i < 256; ++i) nonzero += element(image, base + i) != 0.0f;
    EXPECT_EQ(nonzero, 16);
  }
}

// The image is built only for a device run, but a block it could not be built from fails where the host
// data is laid out, as building it there would.
TEST_F(HostDataTest, BlocksTheImageCannotHoldFailWithTheHostData) {
  struct Case {
    const char* what;
    BlockPlacement block;
    const char* message;
  };
  const Case cases[] = {
      {"256 x 256 elements", block(3, 0xB0000, 0, 256, 0, 256), "matrix block element count overflow"},
      {"rows past 65535", block(3, 0xB0000, 65530, 16, 0, 16), "matrix element row overflow"},
      {"columns past 65535", block(3, 0xB0000, 0, 16, 65530, 16), "matrix element column overflow"},
      {"fewer rows than a tile of the order", block(3, 0xB0000, 0, 4, 0, 16),
       "matrix block has too few rows for its element order"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so every failure comes from its single added block in layer 1's
    // weights.
    BlockedMlpPlan bad = plan;
    bad.weights[1].push_back(c.block);
    const auto error = failure(build_host_data(bad, shape));
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->to_string(), c.message) << c.what;
  }
}

TEST_F(HostDataTest, ShapeBeyondTheReferenceLimitBuildsNothing) {
  const auto error = failure(build_host_data(plan, Shape{21846, 64, 2, 13}));
  ASSERT_TRUE(error);
  // The failure has to carry a message text of its own, which the expected wording below is
  // compared with.
  ASSERT_NE(error->message_text(), nullptr) << error->debug_string();
  // 3 x 21845 + 63 = 65598, beyond the largest input index of the reference, 65535.
  EXPECT_EQ(error->to_string(), "MLP shape 21846 x 64 is beyond the host reference's limits: 3 x (batch - 1) + "
                                "(width - 1) = 65598 exceeds 65535");
}

TEST_F(HostDataTest, TileOutsideTheCardIsTheTopologysError) {
  // 1472 equals tile_count, one past the last logical tile, so the topology lookup refuses it and
  // that error is passed through as its text.
  plan.weights[1][0].tile = 1472;
  const auto error = failure(build_host_data(plan, shape));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "logical tile 1472 is out of range");
}

TEST_F(HostDataTest, GraphTakesTheScheduleAndTheBindings) {
  auto host = build_host_data(plan, shape);
  ASSERT_TRUE(host);
  // The allocations change after the host data is built; the graph still shows three, so it
  // carries the schedule as moved in.
  plan.schedule.allocations.resize(3);
  const auto graph = executable_graph(std::move(plan), std::move(*host));
  EXPECT_EQ(graph.schedule.tile_count, 1472);
  EXPECT_EQ(graph.schedule.allocations.size(), 3u);
  // Neither initial buffers nor device outputs are filled here; data moves only through the host
  // bindings.
  EXPECT_TRUE(graph.initial_buffers.empty());
  EXPECT_TRUE(graph.outputs.empty());
  ASSERT_EQ(graph.host_inputs.size(), 3u);
  EXPECT_EQ(graph.host_inputs[0].name, "input");
  EXPECT_EQ(graph.host_inputs[1].name, "layer_0_weight");
  EXPECT_EQ(graph.host_inputs[2].name, "layer_1_weight");
  ASSERT_EQ(graph.host_outputs.size(), 1u);
  EXPECT_EQ(graph.host_outputs[0].name, "output");
}

}  // namespace
