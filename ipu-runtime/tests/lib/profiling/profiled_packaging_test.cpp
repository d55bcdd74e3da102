// Profiled packages of whole C600 graphs: the sample buffers in the package, the "runtime-profile"
// binding before "runtime-completion", the sampling code in every tile's program, and a small MLP
// packaged with profiling, run on the MLP-playing card and its samples decoded from the host output.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_compiler/lowering.hpp"
#include "ipu_compiler/mlp.hpp"
#include "ipu_compiler_testing/allocations.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/blocked_data.hpp"
#include "ipu_runtime/host_run.hpp"
#include "ipu_runtime/profiling.hpp"
#include "support/failure.hpp"
#include "support/kernel_objects.hpp"
#include "support/mlp_card.hpp"
#include "support/mlp_graph.hpp"
#include "support/package_reading.hpp"

namespace ipu_runtime {
namespace {

using ipu_runtime::testing::words_of;

using ipu_compiler_testing::home;
using ipu_package::Application;
using ipu_package::Binding;
using ipu_package::RegionSlice;
using ipu_runtime::testing::device_kernel_objects;
using ipu_runtime::testing::find_tile;
using ipu_runtime::testing::segment_bytes;
using ipu_runtime::testing::segments_with_flags;
using ipu_runtime::testing::word_at;
using ipu_runtime_testing::failure;
using Profiled = std::pair<Application, ProfileLayout>;

// The number of tiles in the C600 topology. Logical tiles run from 0 to `c600_tiles - 1`.
constexpr uint16_t c600_tiles = 1472;

// Builds an instruction word with the register in bits 20 to 23 and the immediate ORed into the
// low bits. The immediate is not masked, so it must fit below bit 20. 0xE7FF8 does.
constexpr uint32_t setzi(uint32_t reg, uint32_t immediate) { return 0x19000000u | reg << 20 | immediate; }
constexpr bool is_call(uint32_t word) { return (word & 0xFF000000u) == 0x18000000u; }
// The link register field is in bits 20 to 23 of a call word.
constexpr uint32_t call_link(uint32_t word) { return (word >> 20) & 0xF; }
// The low 20 bits hold a word address, and multiplying by 4 gives the byte address. A field of
// 0x13004 gives 0x4C010.
constexpr uint32_t call_target(uint32_t word) { return (word & 0xFFFFF) << 2; }

// Tests a half-open range [address, address + file_size). The end is computed in 64 bits, so a
// segment ending at 2^32 does not wrap to 0.
bool inside(const ipu_package::Segment& segment, uint32_t address) {
  return segment.address <= address && address < uint64_t{segment.address} + segment.file_size;
}

// A tile's linked image and generated program segments: of the code segments other than the entry
// stub, the image is the one that holds the stub's target.
struct TileCode {
  const ipu_package::Segment* image = nullptr;
  const ipu_package::Segment* program = nullptr;
};

// Reads the stub word at 0x4C010 and looks at the segments flagged 5, skipping the stub's own
// segment. A segment containing the stub word's low 20 bits is the image, and any other such
// segment is taken as the program. If there is no stub, both pointers stay null, and callers
// assert on that.
TileCode tile_code(const Application& app, const ipu_package::TileImage& tile) {
  TileCode code;
  const std::optional<uint32_t> stub = word_at(app, tile, 0x4C010);
  if (!stub) return code;
  for (const ipu_package::Segment* segment : segments_with_flags(tile, 5)) {
    if (segment->address == 0x4C010) continue;
    (inside(*segment, *stub & 0xFFFFF) ? code.image : code.program) = segment;
  }
  return code;
}

// Returns the first output with the name, or null if there is none.
const Binding* binding_named(const Application& app, const std::string& name) {
  for (const Binding& binding : app.outputs)
    if (binding.name == name) return &binding;
  return nullptr;
}

std::vector<std::string> output_names(const Application& app) {
  std::vector<std::string> names;
  for (const Binding& binding : app.outputs) names.push_back(binding.name);
  return names;
}

// A C600 schedule without phases: logical tile 1's tensor ends 3 bytes above 0x60000, logical tile
// 2's leaves exactly one stamp pair below 0xE8000, and every other tile has none.
ExecutableGraph idle_graph() {
  ExecutableGraph graph;
  graph.schedule.tile_count = c600_tiles;
  // Tile 1's tensor ends at 0x60003, giving a buffer at 0x60008. Tile 2's ends at 0xE7FF8, giving
  // a buffer that ends exactly at 0xE8000.
  graph.schedule.allocations = {home({.tensor = 10, .tile = 1, .address = 0x60000, .size = 3}),
                                home({.tensor = 11, .tile = 2, .address = 0xA0000, .size = 0x47FF8})};
  return graph;
}

TEST(ProfiledPackage, IdleGraphSamplesTheWholeProgramOfEveryTile) {
  const auto profiled = package_graph_profiled_with(idle_graph(), device_kernel_objects(), ProfileGranularity::Graph);
  ASSERT_TRUE(profiled.has_value()) << profiled.error();
  const auto& [app, layout] = *profiled;
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();

  // The profile binding is the first output, followed only by the completion binding.
  EXPECT_EQ(output_names(app), (std::vector<std::string>{"runtime-profile", "runtime-completion"}));
  const Binding& profile = app.outputs.front();
  EXPECT_EQ(profile.dtype, "u32");
  EXPECT_EQ(profile.shape, std::vector<uint32_t>{2 * c600_tiles});
  ASSERT_EQ(profile.slices.size(), c600_tiles);
  EXPECT_EQ(layout.output_offset, 0u);
  ASSERT_EQ(layout.tiles.size(), c600_tiles);

  for (uint16_t logical = 0; logical < c600_tiles; ++logical) {
    SCOPED_TRACE(::testing::Message() << "logical tile " << logical);
    const uint32_t physical = topology.logical_to_physical[logical];
    const uint32_t initial = logical == 1 ? 0x60008 : logical == 2 ? 0xE7FF8 : 0x60000;
    // The slices follow logical order, 8 bytes each, laid end to end in the file. Each slice
    // carries the tile's physical number.
    ASSERT_EQ(profile.slices[logical], (RegionSlice{physical, initial, 8u * logical, 8}));
    EXPECT_EQ(layout.tiles[logical].physical_tile, physical);
    EXPECT_EQ(layout.tiles[logical].file_offset, 8u * logical);
    EXPECT_FALSE(layout.tiles[logical].boundary_samples);
    ASSERT_EQ(layout.tiles[logical].steps.size(), 1u);
    EXPECT_EQ(layout.tiles[logical].steps[0].operation, "graph");

    // Nothing the package loads lies on the buffer.
    const ipu_package::TileImage* tile = find_tile(app, physical);
    ASSERT_NE(tile, nullptr);
    // The check uses `memory_size` rather than `file_size`, so the part of a segment beyond its
    // file bytes cannot overlap the buffer either.
    for (const ipu_package::Segment& segment : tile->segments)
      ASSERT_TRUE(uint64_t{segment.address} + segment.memory_size <= initial || segment.address >= initial + 8)
          << "segment at " << std::hex << segment.address;

    // The program stamps the first word, runs its (no) steps and stamps the second, through the same
    // routine, linked back through m10.
    const TileCode code = tile_code(app, *tile);
    ASSERT_NE(code.program, nullptr);
    const std::vector<uint32_t> words = words_of(segment_bytes(app, *code.program));
    // The program loads each stamp address into register 2. Finding both loads, in order, shows
    // that the start stamp comes before the end stamp.
    const auto first = std::ranges::find(words, setzi(2, initial));
    const auto second = std::ranges::find(words, setzi(2, initial + 4));
    ASSERT_NE(first, words.end());
    ASSERT_NE(second, words.end());
    ASSERT_LT(first, second);
    // The word right after each load is the call that takes the sample. Both calls must be the
    // same word, linked through register 10 and targeting code in the image.
    ASSERT_TRUE(is_call(first[1]) && is_call(second[1]));
    EXPECT_EQ(first[1], second[1]);
    EXPECT_EQ(call_link(first[1]), 10u);
    EXPECT_TRUE(inside(*code.image, call_target(first[1])));
  }
  // Every buffer travels to the host.
  ASSERT_EQ(app.host_exchange.calls.size(), 1u);
  uint64_t host_bytes = 0;
  for (const ipu_package::HostSlice& slice : app.host_exchange.calls[0].outputs) host_bytes += slice.size;
  // The host exchange's output slices add up to exactly the profile bytes, 8 × 1472 = 11776.
  EXPECT_EQ(host_bytes, 8u * c600_tiles);
}

TEST(ProfiledPackage, FailuresBeforePackagingEndIt) {
  ExecutableGraph graph = idle_graph();
  // The extra allocation ends at 0xE7FFC, which rounds to 0xE8000 and leaves no room for tile 2's
  // pair. Packaging stops with the profiling failure.
  graph.schedule.allocations.push_back(home({.tensor = 12, .tile = 2, .address = 0xE7FF8, .size = 4}));
  const auto error = failure(package_graph_with_profile(graph, device_kernel_objects(), ProfileGranularity::Graph));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->to_string(), "profile samples exhaust SRAM on tile 2");

  // The pipeline's own failures pass through.
  ExecutableGraph short_schedule = idle_graph();
  // The schedule is one tile short of the topology. That failure comes from the packaging pipeline
  // and passes through unchanged.
  short_schedule.schedule.tile_count = 1471;
  const auto refused =
      failure(package_graph_profiled_with(short_schedule, device_kernel_objects(), ProfileGranularity::Step));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->to_string(), "the direct C600 runtime requires a schedule for every discovered tile");
}

// A slice on physical tile 1472 fails naming its binding and tile: as a host input it would otherwise
// fail only in package validation, and as the first output slice it would choose the completion tile.
TEST(ProfiledPackage, ASliceOnATileTheDeviceLacksNamesTheBindingAndTheTile) {
  // Physical tile 1472 is one past the last C600 tile.
  const RegionSlice offcard{1472, 0x50200, 0, 32};
  ExecutableGraph input = idle_graph();
  input.host_inputs.push_back(Binding{"offcard", "u32", {8}, {offcard}});
  ExecutableGraph output = idle_graph();
  output.outputs.push_back(Binding{"result", "u32", {8}, {offcard}});
  // The slice is tried once as a host input and once as a plain output. Each time, the failure
  // must name that binding.
  for (const auto& [graph, name] : {std::pair{&input, "offcard"}, std::pair{&output, "result"}}) {
    const auto error = failure(package_graph_profiled_with(*graph, device_kernel_objects(), ProfileGranularity::Graph));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->to_string(),
              std::string("binding ") + name + " has a slice on physical tile 1472 outside the topology");
  }
}

// The small MLP of the packaging tests (batch 24, width 128, 2 layers, row block 12) over all tiles,
// packaged with phase profiling.
ipu_compiler::BlockedMlpConfig small_config() {
  return ipu_compiler::BlockedMlpConfig{24, 128, 2, 64, 64, 12, c600_tiles, 0xA0000, 0xE8000,
                                        ipu_compiler::GemmDataType::f32()};
}

struct SmallMlp {
  ExecutableGraph graph;
  testing::MlpBlocks blocks;
  std::vector<ipu_compiler::LoweredTileProgram> programs;
  std::optional<Profiled> profiled;
};

// Built once per process as a function-local static and shared by the tests below. Failures inside
// the builder are recorded with `EXPECT_` and leave the later fields empty, so each test first
// checks `profiled`. The programs are lowered separately for the C600 so that tests can compare
// them with the package.
const SmallMlp& small_mlp() {
  static const SmallMlp mlp = [] {
    SmallMlp made;
    auto plan = ipu_compiler::plan_blocked_mlp(small_config());
    EXPECT_TRUE(plan.has_value()) << plan.error();
    if (!plan) return made;
    made.blocks = testing::MlpBlocks::of(*plan);
    auto graph = testing::mlp_graph(std::move(*plan), small_config());
    EXPECT_TRUE(graph.has_value()) << graph.error();
    if (!graph) return made;
    made.graph = std::move(*graph);
    auto programs = made.graph.schedule.lower_tile_programs(ipu_exchange::Topology::c600());
    EXPECT_TRUE(programs.has_value());
    if (programs) made.programs = std::move(*programs);
    auto profiled = package_graph_profiled_with(made.graph, device_kernel_objects(), ProfileGranularity::Phase);
    EXPECT_TRUE(profiled.has_value()) << profiled.error();
    if (profiled) made.profiled = std::move(*profiled);
    return made;
  }();
  return mlp;
}

TEST(ProfiledSmallMlp, ProfileBindingFollowsTheHostOutputs) {
  const SmallMlp& mlp = small_mlp();
  ASSERT_TRUE(mlp.profiled.has_value());
  const auto& [app, layout] = *mlp.profiled;
  EXPECT_EQ(output_names(app), (std::vector<std::string>{"output", "runtime-profile", "runtime-completion"}));
  EXPECT_EQ(app.outputs[0], mlp.graph.host_outputs[0]);

  // The samples start where the output's bytes end.
  uint64_t output_size = 0;
  // A binding's size is its furthest slice end, so holes between slices count towards it.
  for (const RegionSlice& slice : mlp.graph.host_outputs[0].slices)
    output_size = std::max(output_size, slice.file_offset + slice.size);
  EXPECT_EQ(layout.output_offset, output_size);

  const Binding& profile = app.outputs[1];
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  ASSERT_EQ(profile.slices.size(), c600_tiles);
  ASSERT_EQ(layout.tiles.size(), c600_tiles);
  // A running sum of the slice sizes. Each tile's samples must start where the previous tile's
  // end, in logical order.
  uint64_t offset = 0;
  bool several_steps = false;
  for (uint16_t logical = 0; logical < c600_tiles; ++logical) {
    SCOPED_TRACE(::testing::Message() << "logical tile " << logical);
    const ProfileTileLayout& tile = layout.tiles[logical];
    const RegionSlice& slice = profile.slices[logical];
    EXPECT_EQ(tile.physical_tile, topology.logical_to_physical[logical]);
    EXPECT_EQ(slice.tile, tile.physical_tile);
    EXPECT_EQ(tile.file_offset, offset);
    EXPECT_EQ(slice.file_offset, offset);
    EXPECT_TRUE(tile.boundary_samples);
    // With boundary samples, a tile writes one start stamp plus one stamp per step. Two steps take
    // 12 bytes.
    EXPECT_EQ(slice.size, 4 * (tile.steps.size() + 1));
    EXPECT_EQ(slice.tile_address % 8, 0u);
    EXPECT_GE(slice.tile_address, 0x60000u);
    several_steps = several_steps || tile.steps.size() > 1;
    offset += slice.size;
  }
  // At least one tile has several steps, so the per-step checks are not all met by one-step tiles.
  EXPECT_TRUE(several_steps);
  // The binding's shape counts the u32 words of all tiles' samples.
  EXPECT_EQ(profile.shape, std::vector<uint32_t>{static_cast<uint32_t>(offset / 4)});
}

TEST(ProfiledSmallMlp, EveryProgramStampsOnceAtStartAndOnceAfterEachProfileStep) {
  const SmallMlp& mlp = small_mlp();
  ASSERT_TRUE(mlp.profiled.has_value());
  const auto& [app, layout] = *mlp.profiled;
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();

  // Our own link of a tile's symbols at its image base gives the two sampling routines.
  std::map<std::pair<uint32_t, std::vector<std::string>>, ipu_elf::LinkedImage> links;
  // Relinks the kernel objects at the image's base, keeping the same symbols, and returns the two
  // sampling routines' addresses. It returns nothing if the link fails or the result differs in
  // size from the package's image, since the addresses would then not be comparable.
  const auto routines = [&](const ipu_compiler::LoweredTileProgram& program,
                            const ipu_package::Segment& image) -> std::optional<std::pair<uint32_t, uint32_t>> {
    std::vector<std::string> names{"tolvane_static_worker_barrier", "tolvane_static_complete",
                                   "tolvane_static_host_run",       "tolvane_static_repeat_call",
                                   "tolvane_static_sample_cycle",   "tolvane_static_sample_cycle_next"};
    for (const auto& step : program.steps)
      if (const auto* compute = step.as_compute())
        names.push_back("tolvane_" + compute->command->specialization().operation);
    // Sorting and removing duplicates keeps the cache key the same whatever the order or
    // repetition of compute steps.
    std::ranges::sort(names);
    names.erase(std::ranges::unique(names).begin(), names.end());
    auto key = std::make_pair(image.address, names);
    auto found = links.find(key);
    if (found == links.end()) {
      ipu_elf::LinkOptions options;
      options.image_base = image.address;
      options.entry_symbol = "tolvane_static_start";
      options.retained_symbols = names;
      auto linked = ipu_elf::link(device_kernel_objects(), options);
      if (!linked) return std::nullopt;
      found = links.emplace(std::move(key), std::move(*linked)).first;
    }
    if (found->second.bytes.size() != image.file_size) return std::nullopt;
    return std::pair{found->second.symbols.at("tolvane_static_sample_cycle"),
                     found->second.symbols.at("tolvane_static_sample_cycle_next")};
  };

  const Binding& profile = *binding_named(app, "runtime-profile");
  std::size_t tiles_with_kernels = 0;
  // Samples every seventh logical tile: 0, 7, and so on up to 1470.
  for (uint16_t logical = 0; logical < c600_tiles; logical += 7) {
    SCOPED_TRACE(::testing::Message() << "logical tile " << logical);
    const ipu_package::TileImage* tile = find_tile(app, topology.logical_to_physical[logical]);
    ASSERT_NE(tile, nullptr);
    const TileCode code = tile_code(app, *tile);
    ASSERT_NE(code.image, nullptr);
    ASSERT_NE(code.program, nullptr);
    const auto sampling = routines(mlp.programs[logical], *code.image);
    ASSERT_TRUE(sampling.has_value());
    const auto [sample, sample_next] = *sampling;

    const std::vector<uint32_t> words = words_of(segment_bytes(app, *code.program));
    std::vector<std::size_t> starts;
    std::size_t nexts = 0;
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (!is_call(words[k])) continue;
      if (call_target(words[k]) == sample) starts.push_back(k);
      // Calls to the second routine must link through register 10, the same register the start
      // call uses in the idle package.
      if (call_target(words[k]) == sample_next) {
        ++nexts;
        EXPECT_EQ(call_link(words[k]), 10u);
      }
    }
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_GE(starts[0], 1u);
    // Exactly one start call is expected. The word just before it loads this tile's buffer address
    // into register 2.
    EXPECT_EQ(words[starts[0] - 1], setzi(2, profile.slices[logical].tile_address));
    // One call of the second routine is expected for each profile step in the layout.
    EXPECT_EQ(nexts, layout.tiles[logical].steps.size());
    tiles_with_kernels += std::ranges::any_of(mlp.programs[logical].steps, [](const auto& step) {
      return step.as_compute() != nullptr;
    });
  }
  // At least one sampled tile has compute steps, so linking with kernel symbols is exercised as
  // well.
  EXPECT_GT(tiles_with_kernels, 0u);
}

TEST(ProfiledSmallMlp, RunOnTheCardDecodesEveryTilesStamps) {
  const SmallMlp& mlp = small_mlp();
  ASSERT_TRUE(mlp.profiled.has_value());
  const auto& [app, layout] = *mlp.profiled;
  const ipu_compiler::BlockedMlpConfig config = small_config();

  // The host input is the blocked input matrix followed by each layer's weights, in that order.
  // Input element (1, 2) is (1 + 4) % 7 / 8 = 0.625.
  std::vector<uint8_t> input =
      blocked_matrix(std::span(mlp.blocks.input), BlockLayout::AmpA8, [](uint16_t row, uint16_t column) {
        return static_cast<float>((row + 2 * column) % 7) / 8.0f;
      }).value();
  for (const auto& weights : mlp.blocks.weights) {
    const std::vector<uint8_t> bytes =
        blocked_matrix(std::span(weights), BlockLayout::AmpB8x16, [](uint16_t row, uint16_t column) {
          return static_cast<float>((3 * row + column) % 5) / 64.0f;
        }).value();
    input.insert(input.end(), bytes.begin(), bytes.end());
  }
  testing::MlpCard card(app, mlp.blocks, config.batch, config.width);
  const auto output = run_host_with_options(card.rig.card, app, testing::bootloader_elf(),
                                            testing::configuration_image(), "/dev/ipu0", input, {});
  ASSERT_TRUE(output.has_value()) << output.error();
  // The card must report no faults before its stamps are decoded.
  EXPECT_EQ(card.faults(), std::vector<std::string>{});

  // The card stamps 100, 150, 200, ... into every tile's buffer: boundary stamps, so step i runs from
  // 100 + 50 i to 150 + 50 i.
  const auto report = layout.decode(*output, 1500000000);
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->clock_hz, 1500000000u);
  ASSERT_EQ(report->tiles.size(), c600_tiles);
  for (std::size_t k = 0; k < c600_tiles; ++k) {
    SCOPED_TRACE(::testing::Message() << "tile " << k);
    const ipu_package::TileProfile& tile = report->tiles[k];
    EXPECT_EQ(tile.physical_tile, layout.tiles[k].physical_tile);
    ASSERT_EQ(tile.samples.size(), layout.tiles[k].steps.size());
    for (uint32_t i = 0; i < tile.samples.size(); ++i) {
      // Step 2, for example, runs from 200 to 250.
      ASSERT_EQ(tile.samples[i].start_cycle, 100 + 50 * i);
      ASSERT_EQ(tile.samples[i].end_cycle, 150 + 50 * i);
      ASSERT_EQ(tile.samples[i].step, layout.tiles[k].steps[i]);
    }
  }
  // Nothing follows the samples in the host output image.
  const ProfileTileLayout& last = layout.tiles.back();
  // The last tile's samples end at the output offset plus its file offset plus 4 × (steps + 1),
  // and that is the whole image size.
  EXPECT_EQ(output->size(), layout.output_offset + last.file_offset + 4 * (last.steps.size() + 1));
}

}  // namespace
}  // namespace ipu_runtime
