// The MLP-playing card on a small package assembled here from a real plan and host layout: a whole
// device run whose output the host check accepts, and faults in the transfers or the block order that
// the card's own arithmetic turns into a rejected output.

#include "support/mlp_card.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipu_common/fatal.hpp"
#include "ipu_compiler/gemm.hpp"
#include "ipu_compiler/mlp.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/blocked_data.hpp"
#include "ipu_runtime/host_run.hpp"
#include "ipu_runtime/reference.hpp"
#include "lib/host_layout/host_layout.hpp"
#include "support/failure.hpp"
#include "support/mlp_graph.hpp"

namespace ipu_runtime {
namespace {

using ipu_package::Application;
using ipu_package::Binding;
using ipu_package::RegionSlice;
using ipu_runtime::testing::amp_a8_position;
using ipu_runtime::testing::amp_b8x16_position;
using ipu_runtime::testing::CardCoordinates;
using ipu_runtime::testing::MlpBlocks;
using ipu_runtime::testing::MlpCard;
using ipu_runtime_testing::failure;
using Bytes = std::vector<uint8_t>;

// With 16 rows a strip holds 16 × 8 = 128 elements, so index 8 starts the next row of the strip
// and index 128 opens the second strip at {0, 8}; with 13 rows the second strip starts at 8 × 13 =
// 104.
TEST(MlpCardOrderTest, AmpA8GoesByStripsOfEightColumns) {
  EXPECT_EQ(amp_a8_position(16, 0), (CardCoordinates{0, 0}));
  EXPECT_EQ(amp_a8_position(16, 7), (CardCoordinates{0, 7}));
  EXPECT_EQ(amp_a8_position(16, 8), (CardCoordinates{1, 0}));
  EXPECT_EQ(amp_a8_position(16, 128), (CardCoordinates{0, 8}));
  EXPECT_EQ(amp_a8_position(13, 8 * 13), (CardCoordinates{0, 8}));
}

// Each run of eight indices goes down one column; later runs visit columns 1, 8 and 2 as checked.
// Index 128 moves eight rows down, and with 16 rows index 256 starts the next sixteen columns.
TEST(MlpCardOrderTest, AmpB8x16GoesDownTilesOfPermutedColumns) {
  for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(amp_b8x16_position(16, n), (CardCoordinates{n, 0}));
  EXPECT_EQ(amp_b8x16_position(16, 8), (CardCoordinates{0, 1}));
  EXPECT_EQ(amp_b8x16_position(16, 16), (CardCoordinates{0, 8}));
  EXPECT_EQ(amp_b8x16_position(16, 32), (CardCoordinates{0, 2}));
  EXPECT_EQ(amp_b8x16_position(16, 128), (CardCoordinates{8, 0}));
  EXPECT_EQ(amp_b8x16_position(16, 256), (CardCoordinates{0, 16}));
}

TEST(MlpCardOrderTest, GeluIsTheTanhForm) {
  // 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))), evaluated by hand.
  EXPECT_EQ(testing::card_gelu(0.0f), 0.0f);
  EXPECT_NEAR(testing::card_gelu(1.0f), 0.8411920f, 1e-6);
  EXPECT_NEAR(testing::card_gelu(-1.0f), -0.1588080f, 1e-6);
  EXPECT_NEAR(testing::card_gelu(0.5f), 0.3457140f, 1e-6);
}

// A small MLP over 64 tiles (one loader batch), packaged by hand: each tile a stub image, the
// program's host bindings, the host layout's exchange tables and the completion word of logical tile 0.
struct SmallMlp {
  ipu_compiler::BlockedMlpConfig config;
  MlpBlocks blocks;
  Application app;
};

// Plans a blocked f32 MLP over 64-by-64 blocks, builds its graph and host layout, and packages 64
// stub tiles in logical order. Any planning failure stops the test through fatal.
SmallMlp small_mlp(uint16_t batch, uint16_t width, uint16_t layers, bool profiled = false) {
  auto row_block = ipu_compiler::choose_gemm_row_block(batch, 64, width, 64, 64);
  // A missing row block is only recorded here, and 0 is passed on so that the planner reports the
  // problem.
  EXPECT_TRUE(row_block.has_value());
  ipu_compiler::BlockedMlpConfig config{batch, width, layers, 64, 64, row_block.value_or(0), 64, 0xA0000, 0xE8000,
                                        ipu_compiler::GemmDataType::f32()};
  auto plan = ipu_compiler::plan_blocked_mlp(config);
  if (!plan) {
    ADD_FAILURE() << plan.error();
    ipu_common::fatal("small_mlp", "the MLP was not planned");
  }
  MlpBlocks blocks = MlpBlocks::of(*plan);
  auto graph = testing::mlp_graph(std::move(*plan), config);
  if (!graph) {
    ADD_FAILURE() << graph.error();
    ipu_common::fatal("small_mlp", "the MLP graph was not built");
  }
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  // Two 12-byte slices at file offsets 0 and 12 give the 24 bytes that follow the output in a
  // profiled run.
  if (profiled)
    // Sample buffers of three stamps on the first two tiles, after the output.
    graph->host_outputs.push_back(Binding{"runtime-profile", "u32", {6},
                                          {RegionSlice{topology.logical_to_physical[0], 0x60000, 0, 12},
                                           RegionSlice{topology.logical_to_physical[1], 0x60000, 12, 12}}});
  // Built after the profile binding is added, so the exchange tables include it.
  auto layout = build_static_host_layout(*graph);
  if (!layout) {
    ADD_FAILURE() << layout.error();
    ipu_common::fatal("small_mlp", "the host layout was not built");
  }

  Application app;
  // One 64-byte blob of 0x11 is shared by every tile's single segment at the entry point.
  const std::size_t blob = app.add_blob(Bytes(64, 0x11));
  for (uint16_t logical = 0; logical < 64; ++logical)
    app.tiles.push_back(ipu_package::TileImage{
        .physical_tile = topology.logical_to_physical[logical],
        .entry_point = 0x4C010,
        .diagnostic_address = 0x51FFC,
        .segments = {ipu_package::Segment{.address = 0x4C010, .memory_size = 64, .blob = blob, .file_size = 64}}});
  app.inputs = graph->host_inputs;
  app.outputs = graph->host_outputs;
  // The completion word sits at the same address as each tile's diagnostic address, on the
  // physical tile of logical tile 0.
  app.outputs.push_back(Binding{"runtime-completion", "u32", {1}, {RegionSlice{topology.logical_to_physical[0], 0x51FFC, 0, 4}}});
  app.host_exchange = layout->protocol;
  EXPECT_TRUE(app.validate());
  return {config, std::move(blocks), std::move(app)};
}

// The program's host input image: the input matrix in AmpA8 order, then each layer's weights in
// `weight_layout` order.
Bytes host_input(const SmallMlp& mlp, BlockLayout weight_layout = BlockLayout::AmpB8x16) {
  Bytes image = blocked_matrix(std::span(mlp.blocks.input), BlockLayout::AmpA8, input_value).value();
  for (std::size_t layer = 0; layer < mlp.blocks.weights.size(); ++layer) {
    const Bytes weights = blocked_matrix(std::span(mlp.blocks.weights[layer]), weight_layout,
                                         [layer](uint16_t row, uint16_t column) {
                                           return weight_value(layer, row, column);
                                         })
                              .value();
    image.insert(image.end(), weights.begin(), weights.end());
  }
  return image;
}

// A full host run on the rig's simulated card with the test bootloader, configuration image and
// default options.
Result<Bytes> run(MlpCard& tiles, const Application& app, const Bytes& input) {
  return run_host_with_options(tiles.rig.card, app, testing::bootloader_elf(), testing::configuration_image(),
                               "/dev/ipu0", input, {});
}

TEST(MlpCardTest, ASmallMlpRunsAndPassesTheHostCheck) {
  const SmallMlp mlp = small_mlp(64, 128, 2);
  MlpCard tiles(mlp.app, mlp.blocks, 64, 128);
  auto output = run(tiles, mlp.app, host_input(mlp));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(tiles.faults(), std::vector<std::string>{});
  EXPECT_EQ(tiles.rig.session.faults(), std::vector<std::string>{});
  // 64 rows × 128 columns × 4 bytes = 32768 bytes of f32 output.
  EXPECT_EQ(output->size(), 64u * 128 * 4);
  auto checked = verify_output(64, 128, 2, *output, mlp.blocks.output);
  EXPECT_TRUE(checked) << checked.error();
}

TEST(MlpCardTest, AProfiledPackageGetsARunningCounterInEverySampleBuffer) {
  const SmallMlp mlp = small_mlp(64, 128, 1, true);
  MlpCard tiles(mlp.app, mlp.blocks, 64, 128);
  auto output = run(tiles, mlp.app, host_input(mlp));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(tiles.faults(), std::vector<std::string>{});
  ASSERT_EQ(output->size(), 64u * 128 * 4 + 24);
  EXPECT_TRUE(verify_output(64, 128, 1, *output, mlp.blocks.output));
  std::vector<uint32_t> stamps(6);
  std::memcpy(stamps.data(), output->data() + 64 * 128 * 4, 24);
  // Both sample buffers hold the same three stamps, rising by 50 each.
  EXPECT_EQ(stamps, (std::vector<uint32_t>{100, 150, 200, 100, 150, 200}));
}

TEST(MlpCardTest, HostTransfersThatMissTheirPlaceShowInTheOutput) {
  const SmallMlp mlp = small_mlp(64, 128, 2);
  // The host side's tables put two pieces of the input matrix of one size in each other's place; the
  // tile side keeps the layout it was built with.
  Application host_side = mlp.app;
  // Only the host-side copy is edited; the card below is built from mlp.app and so expects the
  // original placement.
  auto& slices = host_side.host_exchange.calls.at(0).inputs;
  // A slice counts as part of the input matrix when it ends within its first 64 × 128 × 4 bytes.
  const auto in_matrix = [](const ipu_package::HostSlice& slice) { return slice.file_offset + slice.size <= 64u * 128 * 4; };
  std::optional<std::pair<std::size_t, std::size_t>> pair;
  for (std::size_t i = 0; i < slices.size() && !pair; ++i)
    for (std::size_t j = i + 1; j < slices.size() && !pair; ++j)
      if (in_matrix(slices[i]) && in_matrix(slices[j]) && slices[i].size == slices[j].size) pair = std::pair(i, j);
  ASSERT_TRUE(pair.has_value());
  // Swapping file offsets of two equal-sized pieces keeps every transfer valid, so the run
  // succeeds and only the values land in the wrong place.
  std::swap(slices[pair->first].file_offset, slices[pair->second].file_offset);

  MlpCard tiles(mlp.app, mlp.blocks, 64, 128);
  auto output = run(tiles, host_side, host_input(mlp));
  ASSERT_TRUE(output) << output.error();
  const auto error = failure(verify_output(64, 128, 2, *output, mlp.blocks.output));
  ASSERT_TRUE(error);
  // rfind from position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(error->to_string().rfind("MLP mismatch at [", 0), 0u) << error->to_string();
}

TEST(MlpCardTest, WeightsInAnotherBlockOrderShowInTheOutput) {
  const SmallMlp mlp = small_mlp(64, 128, 2);
  MlpCard tiles(mlp.app, mlp.blocks, 64, 128);
  // The tiles expect AmpB8x16 weights; AmpB16x16 bytes load without error but give wrong products.
  auto output = run(tiles, mlp.app, host_input(mlp, BlockLayout::AmpB16x16));
  ASSERT_TRUE(output) << output.error();
  EXPECT_FALSE(verify_output(64, 128, 2, *output, mlp.blocks.output));
}

TEST(MlpCardTest, ABindingThatIsNotItsBlocksIsAFault) {
  SmallMlp mlp = small_mlp(64, 128, 2);
  // Moving the first slice of inputs[1] by 64 bytes still leaves a valid run, but the card checks
  // bindings against its blocks and reports this as a fault.
  mlp.app.inputs.at(1).slices.at(0).tile_address += 64;
  MlpCard tiles(mlp.app, mlp.blocks, 64, 128);
  auto output = run(tiles, mlp.app, host_input(mlp));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(tiles.faults(), std::vector<std::string>{"binding layer_0_weight slice 0 is not its block"});
}

}  // namespace
}  // namespace ipu_runtime
