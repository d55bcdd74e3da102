// Packaging whole graphs: the package's tiles, segments, bindings and entry point, the completion
// tile, failures of the pipeline's own checks, and determinism.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_common/log.hpp"
#include "ipu_compiler_testing/allocations.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/packaging.hpp"
#include "lib/packaging/pipeline.hpp"
#include "static_codegen/control_program.hpp"
#include "static_codegen/templates.hpp"
#include "support/failure.hpp"
#include "support/kernel_objects.hpp"
#include "support/package_reading.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler_testing::home;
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
      EXPECT_NE(segment.file_size, 0u) << "empty segment at " << segment.address;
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


// A runtime whose start routine is not the first word of its image: its other routines come first.
constexpr const char* late_start_runtime = R"(
.section .text.routines, "ax", 4
.global tolvane_static_worker_barrier
tolvane_static_worker_barrier:
  .word 0x43700000
.global tolvane_static_repeat_call
tolvane_static_repeat_call:
  .word 0x43900000
.global tolvane_static_host_run
tolvane_static_host_run:
  .word 0x43900000
.global tolvane_static_complete
tolvane_static_complete:
.global tolvane_static_completion_address
tolvane_static_completion_address:
  .word 0x19200000
  .word 0x00000000
.section .text.start, "ax", 4
.global tolvane_static_start
tolvane_static_start:
.global tolvane_static_worker_sync_context_base
tolvane_static_worker_sync_context_base:
  .word 0x19200000
.global tolvane_static_worker_base
tolvane_static_worker_base:
  .word 0x19300000
.global tolvane_static_prng_seed_base
tolvane_static_prng_seed_base:
  .word 0x19400000
.global tolvane_static_program_address
tolvane_static_program_address:
  .word 0x19000000
  .word 0x43000000
)";

std::vector<uint8_t> compiled_fixture(const std::string& name, const char* source) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("ipu_runtime_fixture_" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  std::ofstream(directory / (name + ".S")) << source;
  const auto artifact =
      ipu_elf::Toolchain::from_sdk(HESTREL_STANDIN_SDK_DIR).compile(directory / (name + ".S"), directory, name, {});
  std::vector<uint8_t> bytes;
  if (artifact) {
    std::ifstream in(artifact->object, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    ADD_FAILURE() << artifact.error();
  }
  std::filesystem::remove_all(directory);
  return bytes;
}

TEST(PackageGraph, EntryStubBranchesToTheImageEntryWhereverItLies) {
  const std::vector<std::vector<uint8_t>> objects{compiled_fixture("late_start", late_start_runtime)};
  const auto app = package_graph(idle_graph(), objects);
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_EQ(app->tiles.size(), c600_tiles);
  // Our own link of the runtime routines at a tile's image base tells where the entry lies.
  std::map<uint32_t, ipu_elf::LinkedImage> links;
  std::size_t checked = 0;
  for (const ipu_package::TileImage& tile : app->tiles) {
    SCOPED_TRACE(::testing::Message() << "physical tile " << tile.physical_tile);
    const auto code = segments_with_flags(tile, 5);
    ASSERT_EQ(code.size(), 3u);
    auto own = links.find(code[1]->address);
    if (own == links.end()) {
      ipu_elf::LinkOptions options;
      options.image_base = code[1]->address;
      options.entry_symbol = "tolvane_static_start";
      options.retained_symbols = {"tolvane_static_complete", "tolvane_static_host_run", "tolvane_static_repeat_call",
                                  "tolvane_static_worker_barrier"};
      auto image = ipu_elf::link(objects, options);
      ASSERT_TRUE(image.has_value()) << image.error();
      own = links.emplace(code[1]->address, std::move(*image)).first;
    }
    ASSERT_EQ(own->second.entry, own->second.base + 20);
    EXPECT_EQ(code[1]->file_size, own->second.bytes.size());
    EXPECT_EQ(word_at(*app, tile, 0x4C010), 0x19000000u | own->second.entry);
    EXPECT_EQ(word_at(*app, tile, 0x4C014), 0x43000000u);
    ++checked;
  }
  EXPECT_EQ(checked, c600_tiles);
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
  graph.schedule.allocations.push_back(home({.tensor = 4, .tile = 100, .address = 0xA0000, .size = 16}));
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
    graph.schedule.allocations = {home({.tensor = 1, .tile = 2, .address = 0xA0000, .size = 16}),
                                  home({.tensor = 2, .tile = 1472, .address = 0xA0000, .size = 16})};
    cases.push_back({"allocation past the last tile", std::move(graph), "allocation tile exceeds schedule tile count"});
  }
  {
    ExecutableGraph graph = idle_graph();
    graph.schedule.allocations = {home({.tensor = 1, .tile = 2, .address = 0xFFFFFFF0, .size = 0x20})};
    cases.push_back({"allocation end past 2^32", std::move(graph), "allocation address overflow"});
  }
  {
    // The empty plan region [0x58000, 0x58000) lies strictly inside the tensor.
    ExecutableGraph graph = idle_graph();
    graph.schedule.allocations = {home({.tensor = 7, .tile = 3, .address = 0x57FF0, .size = 0x20})};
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
  touching.schedule.allocations = {home({.tensor = 7, .tile = 3, .address = 0x57FF0, .size = 0x10})};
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
  graph.schedule.allocations = {home({.tensor = 1, .tile = 2, .address = 0xA0000, .size = 0x200})};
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

// Four compute phases repeated twice as one template: on logical tile 5 the second phase calls
// another kernel in each instance, on tile 9 only the first instance has a call, every other tile
// is idle throughout (its records have no words).
ipu_compiler::KernelCommand kernel_call(uint16_t tile, const std::string& operation, uint64_t output, uint64_t input) {
  ipu_compiler::KernelCommand command;
  command.tile = tile;
  command.output = ipu_compiler::TensorId{output};
  command.inputs = {ipu_compiler::TensorId{input}, ipu_compiler::TensorId{input}};
  command.specialization.operation = operation;
  return command;
}

ExecutableGraph templated_graph() {
  ExecutableGraph graph = idle_graph();
  // Tensors 0 to 4 on tile 5 at 0xA0000 + 0x100 * id; tensors 10 and 11 on tile 9. Tensor 20 fills
  // tile 5's memory below 0x50000, so that its records go where its code would otherwise go.
  for (uint64_t id = 0; id < 5; ++id)
    graph.schedule.allocations.push_back(
        home({.tensor = id, .tile = 5, .address = static_cast<uint32_t>(0xA0000 + 0x100 * id), .size = 0x100}));
  graph.schedule.allocations.push_back(home({.tensor = 20, .tile = 5, .address = 0x4C018, .size = 0x50000 - 0x4C018}));
  graph.schedule.allocations.push_back(home({.tensor = 10, .tile = 9, .address = 0xA0000, .size = 0x100}));
  graph.schedule.allocations.push_back(home({.tensor = 11, .tile = 9, .address = 0xA0100, .size = 0x100}));
  using ipu_compiler::OpId;
  using ipu_compiler::Phase;
  graph.schedule.phases = {
      Phase::compute(OpId{0}, {kernel_call(5, "gelu_c16_to_a8", 1, 0), kernel_call(9, "gelu_c16_to_a8", 11, 10)}),
      Phase::compute(OpId{1}, {kernel_call(5, "copy_u64", 2, 1)}),
      Phase::compute(OpId{2}, {kernel_call(5, "gelu_c16_to_a8", 3, 0)}),
      Phase::compute(OpId{3}, {kernel_call(5, "gelu_c16_to_a8", 4, 3)}),
  };
  return graph;
}

// Record addresses handed to template bodies: `setzi m2, record` before each call with link m9 into
// the program itself.
std::vector<uint32_t> template_record_addresses(std::span<const uint32_t> program, const ipu_package::Segment& segment) {
  std::vector<uint32_t> records;
  for (std::size_t k = 1; k < program.size(); ++k) {
    const uint32_t word = program[k];
    const uint32_t target = (word & 0xFFFFF) << 2;
    if ((word & 0xFFF00000u) != 0x18900000u || target < segment.address || target >= segment.address + segment.file_size)
      continue;
    if ((program[k - 1] & 0xFFF00000u) == 0x19200000u) records.push_back(program[k - 1] & 0xFFFFF);
  }
  return records;
}

std::vector<uint32_t> words_in(const ipu_package::Application& app, const ipu_package::Segment& segment) {
  const auto bytes = ipu_runtime::testing::segment_bytes(app, segment);
  std::vector<uint32_t> words(bytes.size() / 4);
  for (std::size_t k = 0; k < words.size(); ++k)
    words[k] = uint32_t{bytes[4 * k]} | uint32_t{bytes[4 * k + 1]} << 8 | uint32_t{bytes[4 * k + 2]} << 16 |
               uint32_t{bytes[4 * k + 3]} << 24;
  return words;
}

TEST(PackageGraph, TemplateRecordsArePlacedResolvedAndReported) {
  const ExecutableGraph graph = templated_graph();
  const std::vector<StaticTemplateRegion> regions{{"layer", {{0, 2}, {2, 4}}}};
  using namespace ipu_common::log;
  ScopedCapture capture;
  const auto app =
      package_graph_impl({.graph = graph, .objects = device_kernel_objects(), .template_regions = regions});
  ASSERT_TRUE(app.has_value()) << app.error();
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();

  uint64_t largest_program = 0;
  uint16_t largest_tile = 0;
  for (uint16_t logical = 0; logical < c600_tiles; ++logical) {
    SCOPED_TRACE(::testing::Message() << "logical tile " << logical);
    const ipu_package::TileImage& tile = *find_tile(*app, topology.logical_to_physical[logical]);
    const auto code = segments_with_flags(tile, 5);
    ASSERT_EQ(code.size(), 3u);
    const ipu_package::Segment& image = *code[1];
    const ipu_package::Segment& program = *code[2];
    if (program.file_size >= largest_program) {
      largest_program = program.file_size;
      largest_tile = logical;
    }
    const std::vector<uint32_t> records = template_record_addresses(words_in(*app, program), program);
    ASSERT_EQ(records.size(), 2u);
    const auto record_segments = segments_with_flags(tile, 1);
    if (logical != 5 && logical != 9) {
      // Records without words: the reserved address, no bytes.
      EXPECT_EQ(records, (std::vector<uint32_t>{0x4C000, 0x4C000}));
      EXPECT_TRUE(record_segments.empty());
      continue;
    }
    if (logical == 9) {
      // The first phase's call is conditional: 1 in the record of the instance that has it, 0 in the other.
      EXPECT_EQ(word_at(*app, tile, records[0]), 1u);
      EXPECT_EQ(word_at(*app, tile, records[1]), 0u);
      continue;
    }
    // Tile 5: the first phase differs in its output only; the second in its kernel, its output and its
    // inputs, the kernel given by its address in the tile's own image.
    ipu_elf::LinkOptions options;
    options.image_base = image.address;
    options.entry_symbol = "tolvane_static_start";
    options.retained_symbols = {"tolvane_copy_u64",           "tolvane_gelu_c16_to_a8",     "tolvane_static_complete",
                                "tolvane_static_host_run",    "tolvane_static_repeat_call", "tolvane_static_worker_barrier"};
    const auto own = ipu_elf::link(device_kernel_objects(), options);
    ASSERT_TRUE(own.has_value()) << own.error();
    ASSERT_EQ(own->bytes.size(), image.file_size);
    const uint32_t copy = own->symbols.at("tolvane_copy_u64");
    const uint32_t gelu = own->symbols.at("tolvane_gelu_c16_to_a8");
    const std::vector<std::vector<uint32_t>> expected{{0xA0100, copy, 0xA0200, 0xA0100, 0xA0100},
                                                      {0xA0300, gelu, 0xA0400, 0xA0300, 0xA0300}};
    for (std::size_t instance = 0; instance < 2; ++instance)
      for (std::size_t w = 0; w < 5; ++w)
        EXPECT_EQ(word_at(*app, tile, records[instance] + 4 * static_cast<uint32_t>(w)), expected[instance][w])
            << instance << " " << w;
    // Each segment is one run of records that touch; together they hold exactly the two records.
    const bool touching = records[0] + 20 == records[1] || records[1] + 20 == records[0];
    ASSERT_EQ(record_segments.size(), touching ? 1u : 2u);
    uint64_t record_bytes = 0;
    for (const ipu_package::Segment* segment : record_segments) record_bytes += segment->file_size;
    EXPECT_EQ(record_bytes, 40u);
  }

  const auto record_set = capture.sink().with_message("largest static template record set");
  ASSERT_EQ(record_set.size(), 1u);
  EXPECT_EQ(record_set[0]->value("logical_tile"), "5");
  EXPECT_EQ(record_set[0]->value("template"), "layer");
  EXPECT_EQ(record_set[0]->value("instances"), "2");
  EXPECT_EQ(record_set[0]->value("record_words"), "10");
  EXPECT_EQ(record_set[0]->value("adjacent_changed_words"), "5");

  EXPECT_TRUE(capture.sink().with_message("largest generated tile program breakdown").empty());
  const auto largest = capture.sink().with_message("largest generated tile program uses static templates");
  ASSERT_EQ(largest.size(), 1u);
  EXPECT_EQ(largest[0]->value("logical_tile"), std::to_string(largest_tile));
  EXPECT_EQ(largest[0]->value("generated_bytes"), std::to_string(largest_program));
  EXPECT_EQ(largest[0]->value("template_names"), "[\"layer\"]");
  EXPECT_EQ(largest[0]->value("template_instances"), "2");
  EXPECT_EQ(largest[0]->value("template_record_bytes"), largest_tile == 5 ? "40" : largest_tile == 9 ? "8" : "0");
  EXPECT_EQ(largest[0]->value("exchange_plan_bytes"), "0");
}

TEST(PackageGraph, LowerComponentFailuresPassUnchanged) {
  struct Case {
    const char* what;
    ExecutableGraph graph;
    Error::Kind kind;
    const char* text;
  };
  std::vector<Case> cases;
  {
    // A kernel call whose output has no home on its tile cannot be lowered.
    ExecutableGraph graph = idle_graph();
    graph.schedule.phases = {ipu_compiler::Phase::compute(ipu_compiler::OpId{0}, {kernel_call(3, "copy_u64", 99, 99)})};
    cases.push_back({"lowering", std::move(graph), Error::Kind::Compile,
                     "SRAM allocation failed: missing home allocation for tensor 99 on tile 3"});
  }
  {
    // A host transfer to a tile beyond the 4096 the host exchange can name.
    ExecutableGraph graph = idle_graph();
    graph.host_inputs.push_back(
        ipu_package::Binding{"input", "f32", {16}, {ipu_package::RegionSlice{4096, 0x50200, 0, 64}}});
    cases.push_back({"host transfer", std::move(graph), Error::Kind::Exchange,
                     "host exchange address or length is not encodable"});
  }
  {
    // A graph output under the completion binding's name: the package's binding names clash.
    ExecutableGraph graph = idle_graph();
    graph.outputs.push_back(
        ipu_package::Binding{"runtime-completion", "u32", {1}, {ipu_package::RegionSlice{0, 0xA0000, 0, 4}}});
    cases.push_back({"validation", std::move(graph), Error::Kind::Package, "invalid package: "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto error = failure(package_graph(c.graph, device_kernel_objects()));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind) << error->to_string();
    EXPECT_TRUE(error->to_string().starts_with(c.text)) << error->to_string();
  }
}

TEST(PackageGraph, AddedAllocationsAreCheckedAsTheSchedulesAre) {
  const ipu_compiler::Allocation beyond = home({.tensor = 1, .tile = c600_tiles, .address = 0xA0000});
  const auto error = failure(package_graph_impl(
      {.graph = idle_graph(), .objects = device_kernel_objects(), .added = {.allocations = std::span(&beyond, 1)}}));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->to_string(), "allocation tile exceeds schedule tile count");
}

// Physical tile 0, its own request tile (0 & 0x3D), in three host phases: inputs A (64 bytes, one long
// packet) and B (96 bytes: 64 long and 32 short) from host offsets 64 and 128, then output C (320 bytes
// from 0xA0000: 256 and 64 long, at host offset 256, after the 160 input bytes rounded up to 64). Two
// runs: the inputs, and the output. A plain output on the same tile goes before the host output.
ExecutableGraph host_runs_graph() {
  ExecutableGraph graph = idle_graph();
  graph.host_inputs.push_back(ipu_package::Binding{
      "input", "f32", {40},
      {ipu_package::RegionSlice{0, 0x50200, 0, 64}, ipu_package::RegionSlice{0, 0x50240, 64, 96}}});
  graph.host_outputs.push_back(
      ipu_package::Binding{"output", "f32", {80}, {ipu_package::RegionSlice{0, 0xA0000, 0, 320}}});
  graph.outputs.push_back(ipu_package::Binding{"result", "f32", {4}, {ipu_package::RegionSlice{0, 0xA0200, 0, 16}}});
  return graph;
}

struct HostRunsPackage {
  ipu_package::Application app;
  std::vector<ipu_common::log::CapturedEvent> events;  // of the packaging run, INFO and up
};

const HostRunsPackage& host_runs() {
  static const HostRunsPackage made = [] {
    HostRunsPackage result;
    ipu_common::log::ScopedCapture capture{ipu_common::log::Filter(ipu_common::log::Level::Info)};
    auto packaged = package_graph(host_runs_graph(), device_kernel_objects());
    EXPECT_TRUE(packaged.has_value()) << packaged.error();
    if (packaged) result.app = std::move(*packaged);
    result.events = capture.events();
    return result;
  }();
  return made;
}

const ipu_package::Application& host_runs_package() { return host_runs().app; }

TEST(PackageGraph, OutputsArePlainOnesThenHostOnesThenTheCompletionWord) {
  const ipu_package::Application& app = host_runs_package();
  const ExecutableGraph graph = host_runs_graph();
  ASSERT_EQ(app.outputs.size(), 3u);
  EXPECT_EQ(app.outputs[0], graph.outputs[0]);
  EXPECT_EQ(app.outputs[1], graph.host_outputs[0]);
  EXPECT_EQ(app.outputs[2].name, "runtime-completion");
  EXPECT_EQ(app.inputs, graph.host_inputs);
}

// Each run of active host phases is called with its own descriptor table. Derived for tile 0 by hand:
// - provisional layout from S = 0x58000 (no exchange plans): idle plan [0x58000, +12); plan A (the
//   combined wrapping of a one-packet input, 12 words) at 0x58010, packet A (1, 0 and one header, 4
//   words) at 0x58040; plan B (13 words) at 0x58050, packet B (6 words) at 0x58084; plan C (17 words) at
//   0x580A0, packet C (1, 0, two headers and the closing read, 8 words) at 0x580E4; tables of 40 and 20
//   bytes at 0x58104 and 0x5812C; run state at 0x58140, ending at 0x58148; runtime block [0x58148,
//   0x58944) (completion word 0x58940);
// - ordinary objects best-fit, longest first, into [0x4C018, 0x50000): runtime block 0x4C018, plan C
//   0x4C818, plan B 0x4C860, plan A 0x4C898, idle plan 0x4C8C8 (up to 0x4C8D4);
// - data objects, longest first, into [0x4C8D8, 0x50000): table 1 0x4C8D8, packet C 0x4C900, packet B
//   0x4C920, table 2 0x4C938, packet A 0x4C950, run state 0x4C960.
// The program opens with the input run and ends with the output run before the completion jump.
TEST(PackageGraph, EachHostRunCallsItsOwnDescriptorTable) {
  const ipu_package::Application& app = host_runs_package();
  const ipu_package::TileImage* tile = find_tile(app, 0);
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(tile->diagnostic_address, 0x4C018u + (0x58940 - 0x58148));

  const auto code = segments_with_flags(*tile, 5);
  ASSERT_EQ(code.size(), 3u);
  const uint32_t entry = *word_at(app, *tile, 0x4C010) & 0xFFFFF;
  const ipu_package::Segment* program = nullptr;
  for (const ipu_package::Segment* segment : {code[1], code[2]})
    if (entry < segment->address || entry >= segment->address + segment->file_size) program = segment;
  ASSERT_NE(program, nullptr);
  const std::vector<uint32_t> words =
      ipu_runtime::testing::words_of(ipu_runtime::testing::segment_bytes(app, *program));
  ASSERT_EQ(words.size(), 10u);
  const auto setzi = [](uint32_t reg, uint32_t value) { return 0x19000000u | reg << 20 | value; };
  // m2 = phases of the run, m3 = its table, m4 = the run state; both calls go to the same routine.
  EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 3),
            (std::vector<uint32_t>{setzi(2, 2), setzi(3, 0x4C8D8), setzi(4, 0x4C960)}));
  EXPECT_EQ(std::vector<uint32_t>(words.begin() + 4, words.begin() + 7),
            (std::vector<uint32_t>{setzi(2, 1), setzi(3, 0x4C938), setzi(4, 0x4C960)}));
  EXPECT_EQ(words[3] & 0xFFF00000u, 0x18900000u);  // call, link m9
  EXPECT_EQ(words[7], words[3]);

  // Descriptors: plan, no staged copy, packet word count << 24 (packets to 0x50000), packet source.
  const auto table = [&](uint32_t address, std::size_t count) {
    std::vector<uint32_t> found;
    for (uint32_t k = 0; k < 5 * count; ++k) found.push_back(word_at(app, *tile, address + 4 * k).value_or(0xDEADBEEF));
    return found;
  };
  EXPECT_EQ(table(0x4C8D8, 2), (std::vector<uint32_t>{0x4C898, 0, 0, 4u << 24, 0x4C950,  //
                                                      0x4C860, 0, 0, 6u << 24, 0x4C920}));
  EXPECT_EQ(table(0x4C938, 1), (std::vector<uint32_t>{0x4C818, 0, 0, 8u << 24, 0x4C900}));
}

// Logical tile 0 is physical tile 0: its host runtime event names the addresses derived above; the
// packed ranges are the ordinary objects' four and the data objects' two (a 4-byte hole before packet A).
TEST(PackageGraph, HostRuntimeEventOfLogicalTileZeroNamesItsPackedObjects) {
  std::vector<const ipu_common::log::CapturedEvent*> events;
  for (const auto& event : host_runs().events)
    if (event.message == "packed segmented host runtime") events.push_back(&event);
  ASSERT_EQ(events.size(), 1u);
  const auto& event = *events[0];
  EXPECT_EQ(event.value("ranges"), "[(0x4c018, 0x4c814), (0x4c818, 0x4c85c), (0x4c860, 0x4c894), (0x4c898, 0x4c8d4), "
                                   "(0x4c8d8, 0x4c94c), (0x4c950, 0x4c968)]");
  EXPECT_EQ(event.value("first_plan"), "0x4c898");
  EXPECT_EQ(event.value("first_packet"), "0x4c950");
  EXPECT_EQ(event.value("first_run_table"), "0x4c8d8");
  EXPECT_EQ(event.value("run_state"), "0x4c960");
  EXPECT_EQ(event.value("worker_sync"), "0x4c018");
  EXPECT_EQ(event.value("completion"), "0x4c810");
}

// Physical tiles 1472 to 1791 lie below the 4096 tiles the host exchange can name, and their request
// packets are encodable (rows below 28), so the host layout plans their transfers; but the package has
// no image for them: no program would send or take the packets that their request tile (tile & 0x3D,
// here 28 and 61) asks for. Validation refuses the binding that names such a tile.
TEST(PackageGraph, AHostBindingOnATileThePackageLacksFailsValidation) {
  ExecutableGraph input = idle_graph();
  input.host_inputs.push_back(
      ipu_package::Binding{"input", "f32", {16}, {ipu_package::RegionSlice{1500, 0x50200, 0, 64}}});
  ExecutableGraph output = idle_graph();
  output.host_outputs.push_back(
      ipu_package::Binding{"output", "f32", {16}, {ipu_package::RegionSlice{1791, 0xA0000, 0, 64}}});
  for (const auto& [graph, name] : {std::pair{&input, "input"}, std::pair{&output, "output"}}) {
    const auto error = failure(package_graph(*graph, device_kernel_objects()));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Error::Kind::Package);
    EXPECT_EQ(error->to_string(), std::string("invalid package: binding ") + name + " references invalid tile memory");
  }
}

struct HandedIn : ::testing::Test {
  static const std::vector<ipu_compiler::LoweredTileProgram>& idle_programs() {
    static const auto programs = [] {
      static const ExecutableGraph graph = idle_graph();
      auto lowered = graph.schedule.lower_tile_programs(ipu_exchange::Topology::c600());
      EXPECT_TRUE(lowered.has_value());
      return lowered ? *lowered : std::vector<ipu_compiler::LoweredTileProgram>{};
    }();
    return programs;
  }
  static std::optional<Error> package_with(const std::vector<ipu_compiler::LoweredTileProgram>& programs,
                                           std::span<const ProfileCode> profile = {}) {
    return failure(package_graph_impl({.graph = idle_graph(),
                                       .objects = device_kernel_objects(),
                                       .profile_code = profile,
                                       .lowered_programs = programs}));
  }
};

TEST_F(HandedIn, ProgramsOfLoweringPackageAsWithoutThem) {
  const auto lowered = package_graph(idle_graph(), device_kernel_objects());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  const auto handed = package_graph_impl(
      {.graph = idle_graph(), .objects = device_kernel_objects(), .lowered_programs = idle_programs()});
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
