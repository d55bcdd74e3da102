// A small MLP over all 1472 tiles packaged end to end: a structural walk of every tile's code, the
// same package twice, and the package loaded onto the simulated card.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "ipu_common/log.hpp"
#include "ipu_compiler/lowering.hpp"
#include "ipu_compiler/mlp.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver_testing/card_loader.hpp"
#include "ipu_driver_testing/simulated_card.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_package/output_stream.hpp"
#include "ipu_runtime/packaging.hpp"
#include "support/kernel_objects.hpp"
#include "support/mlp_graph.hpp"
#include "support/package_reading.hpp"

namespace ipu_runtime {
namespace {

using ipu_runtime::testing::words_of;

using ipu_runtime::testing::device_kernel_objects;
using ipu_runtime::testing::segment_bytes;
using ipu_runtime::testing::segment_holding;
using ipu_runtime::testing::segments_with_flags;
using ipu_runtime::testing::word_at;

ipu_compiler::BlockedMlpConfig small_mlp_config() {
  return ipu_compiler::BlockedMlpConfig{24, 192, 2, 64, 64, 12, 1472, 0xA0000, 0xE8000,
                                        ipu_compiler::GemmDataType::f32()};
}

struct SmallMlp {
  ExecutableGraph graph;
  std::vector<ipu_compiler::LoweredTileProgram> programs;
  std::optional<ipu_package::Application> app;
};

const SmallMlp& small_mlp() {
  static const SmallMlp mlp = [] {
    SmallMlp made;
    auto plan = ipu_compiler::plan_blocked_mlp(small_mlp_config());
    EXPECT_TRUE(plan.has_value()) << plan.error();
    if (!plan) return made;
    auto graph = ipu_runtime::testing::mlp_graph(std::move(*plan), small_mlp_config());
    EXPECT_TRUE(graph.has_value()) << graph.error();
    if (!graph) return made;
    made.graph = std::move(*graph);
    auto programs = made.graph.schedule.lower_tile_programs(ipu_exchange::Topology::c600());
    EXPECT_TRUE(programs.has_value());
    if (programs) made.programs = std::move(*programs);
    auto app = package_graph(made.graph, device_kernel_objects());
    EXPECT_TRUE(app.has_value()) << app.error();
    if (app) made.app = std::move(*app);
    return made;
  }();
  return mlp;
}

constexpr uint32_t setzi(uint32_t reg, uint32_t immediate) { return 0x19000000u | reg << 20 | immediate; }
constexpr bool is_setzi(uint32_t word) { return (word & 0xFF000000u) == 0x19000000u; }
constexpr bool is_call(uint32_t word) { return (word & 0xFF000000u) == 0x18000000u; }
constexpr uint32_t field_register(uint32_t word) { return (word >> 20) & 0xF; }
constexpr uint32_t setzi_value(uint32_t word) { return word & 0xFFFFF; }
constexpr uint32_t call_target(uint32_t word) { return (word & 0xFFFFF) << 2; }

// The symbols a tile's image must keep: the runtime's four routines, the exchange-compute run routine
// when the tile uses one, and the kernel of each compute step.
std::vector<std::string> expected_symbols(const ipu_compiler::LoweredTileProgram& program, bool runs) {
  std::vector<std::string> names{"tolvane_static_worker_barrier", "tolvane_static_complete", "tolvane_static_host_run",
                                 "tolvane_static_repeat_call"};
  if (runs) names.emplace_back("tolvane_static_exchange_compute_run");
  for (const auto& step : program.steps)
    if (const auto* compute = step.as_compute()) names.push_back("tolvane_" + compute->command->specialization().operation);
  std::ranges::sort(names);
  names.erase(std::ranges::unique(names).begin(), names.end());
  return names;
}

bool inside_segment(const ipu_package::Segment& segment, uint32_t address) {
  return segment.address <= address && address < uint64_t{segment.address} + segment.file_size;
}

TEST(SmallMlpPackage, EveryTileWalksFromItsStubThroughItsProgramToCompletion) {
  const SmallMlp& mlp = small_mlp();
  ASSERT_TRUE(mlp.app.has_value());
  const ipu_package::Application& app = *mlp.app;
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  ASSERT_EQ(app.tiles.size(), 1472u);
  ASSERT_EQ(mlp.programs.size(), 1472u);

  // Our own links of the kernel objects, by (image base, retained symbols).
  std::map<std::pair<uint32_t, std::vector<std::string>>, ipu_elf::LinkedImage> links;
  const auto link_at = [&](uint32_t base, const std::vector<std::string>& names) -> const ipu_elf::LinkedImage* {
    auto key = std::make_pair(base, names);
    auto it = links.find(key);
    if (it == links.end()) {
      ipu_elf::LinkOptions options;
      options.image_base = base;
      options.entry_symbol = "tolvane_static_start";
      options.retained_symbols = names;
      auto image = ipu_elf::link(device_kernel_objects(), options);
      if (!image) return nullptr;
      it = links.emplace(std::move(key), std::move(*image)).first;
    }
    return &it->second;
  };

  std::set<uint32_t> completion_offsets;  // from the runtime block's start
  std::size_t tiles_with_host_runs = 0;
  std::size_t tiles_with_plan_calls = 0;
  std::size_t kernel_calls = 0;
  std::size_t run_calls = 0;
  for (uint16_t logical = 0; logical < 1472; ++logical) {
    const uint16_t physical = topology.logical_to_physical[logical];
    SCOPED_TRACE(::testing::Message() << "logical tile " << logical << ", physical " << physical);
    const ipu_package::TileImage* tile = ipu_runtime::testing::find_tile(app, physical);
    ASSERT_NE(tile, nullptr);

    // The stub branches to the image's entry.
    ASSERT_EQ(word_at(app, *tile, 0x4C014), 0x43000000u);
    const std::optional<uint32_t> stub = word_at(app, *tile, 0x4C010);
    ASSERT_TRUE(stub && is_setzi(*stub) && field_register(*stub) == 0);
    const uint32_t entry = setzi_value(*stub);
    const auto code = segments_with_flags(*tile, 5);
    ASSERT_EQ(code.size(), 3u);
    const ipu_package::Segment* image_segment = nullptr;
    const ipu_package::Segment* program_segment = nullptr;
    for (const ipu_package::Segment* segment : {code[1], code[2]})
      (inside_segment(*segment, entry) ? image_segment : program_segment) = segment;
    ASSERT_NE(image_segment, nullptr);
    ASSERT_NE(program_segment, nullptr);

    // The image is our own link of the tile's symbols at its base, with only the patch sites changed.
    const auto image_bytes = segment_bytes(app, *image_segment);
    const ipu_elf::LinkedImage* own = nullptr;
    for (const bool runs : {false, true}) {
      const ipu_elf::LinkedImage* candidate = link_at(image_segment->address, expected_symbols(mlp.programs[logical], runs));
      ASSERT_NE(candidate, nullptr);
      if (candidate->bytes.size() == image_bytes.size()) {
        own = candidate;
        break;
      }
    }
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->entry, entry);
    const uint32_t worker_base_word = *word_at(app, *tile, own->symbols.at("tolvane_static_worker_base"));
    const uint32_t worker_base = setzi_value(worker_base_word);
    const uint32_t worker_sync = worker_base - 224;
    const uint32_t completion = tile->diagnostic_address;
    const std::map<std::string, uint32_t> patches{
        {"tolvane_static_program_address", program_segment->address},
        {"tolvane_static_worker_sync_context_base", logical * 8u},
        {"tolvane_static_worker_base", worker_base},
        {"tolvane_static_prng_seed_base", (physical + 1u) * 8u},
        {"tolvane_static_completion_address", completion},
    };
    std::vector<uint32_t> expected_image = words_of(own->bytes);
    for (const auto& [name, value] : patches) {
      const uint32_t offset = (own->symbols.at(name) - own->base) / 4;
      expected_image[offset] = (expected_image[offset] & 0xFFF00000u) | value;
    }
    EXPECT_EQ(words_of(image_bytes), expected_image);

    // The runtime block: the completion word 2016 to 2072 bytes (a multiple of 8) after the block's
    // start, the whole block in one zero-filled host-runtime segment.
    EXPECT_GE(completion - worker_sync, 2016u);
    EXPECT_LE(completion - worker_sync, 2072u);
    EXPECT_EQ((completion - worker_sync) % 8, 0u);
    completion_offsets.insert(completion - worker_sync);
    const ipu_package::Segment* block = segment_holding(*tile, worker_sync);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->flags, 7u);
    EXPECT_TRUE(inside_segment(*block, completion + 3));
    const auto block_bytes = segment_bytes(app, *block);
    for (uint32_t a = worker_sync; a < completion + 4; ++a) ASSERT_EQ(block_bytes[a - block->address], 0) << a;

    // Calls reach only the image's routines, the tile's static data (plans, host plans) and nothing else.
    std::map<uint32_t, bool> routine;  // address -> is a symbol of the image
    for (const auto& [name, address] : own->symbols) routine[address] = true;
    const auto in_static_data = [&](uint32_t address) {
      for (const ipu_package::Segment* segment : segments_with_flags(*tile, 7))
        if (inside_segment(*segment, address)) return true;
      return false;
    };
    const std::vector<uint32_t> program = words_of(segment_bytes(app, *program_segment));
    ASSERT_GE(program.size(), 2u);

    // The tile's exchange rows as lowering gave them, each up to its first return word; the plan
    // region must hold one at every address the program or a run table sends the tile to.
    std::set<std::vector<uint32_t>> rows;
    std::set<std::size_t> row_lengths;
    for (const auto& step : mlp.programs[logical].steps)
      if (const auto* exchange = step.as_exchange()) {
        std::vector<uint32_t> row = *exchange->row;
        if (const auto ret = std::ranges::find(row, 0x43A00000u); ret != row.end()) row.erase(ret + 1, row.end());
        row_lengths.insert(row.size());
        rows.insert(std::move(row));
      }
    const ipu_package::Segment* plan_region = segment_holding(*tile, 0x58000);
    ASSERT_NE(plan_region, nullptr);
    EXPECT_EQ(plan_region->address, 0x58000u);
    EXPECT_EQ(plan_region->flags, 7u);
    const std::vector<uint32_t> plan_words = words_of(segment_bytes(app, *plan_region));
    // The row stored at the address, or null.
    const auto row_at = [&](uint32_t address) -> const std::vector<uint32_t>* {
      if (address < 0x58000 || address % 4 != 0) return nullptr;
      const std::size_t first = (address - 0x58000) / 4;
      for (const std::size_t length : row_lengths) {
        if (first + length > plan_words.size()) continue;
        const auto found = rows.find(std::vector<uint32_t>(plan_words.begin() + static_cast<std::ptrdiff_t>(first),
                                                           plan_words.begin() + static_cast<std::ptrdiff_t>(first + length)));
        if (found != rows.end()) return &*found;
      }
      return nullptr;
    };
    bool host_run = false;
    bool plan_call = false;
    for (std::size_t k = 0; k < program.size(); ++k) {
      const uint32_t word = program[k];
      if (!is_call(word)) continue;
      const uint32_t target = call_target(word);
      const uint32_t link = field_register(word);
      SCOPED_TRACE(::testing::Message() << "call word " << k << " to " << std::hex << target << " link m" << link);
      if (inside_segment(*image_segment, target)) {
        EXPECT_TRUE(routine.contains(target));
        if (target == own->symbols.at("tolvane_static_host_run")) {
          host_run = true;
          // m2 = phases, m3 = descriptor table, m4 = run state: both in the tile's static data.
          ASSERT_GE(k, 3u);
          EXPECT_EQ(program[k - 3] & 0xFFF00000u, setzi(2, 0));
          EXPECT_EQ(program[k - 2] & 0xFFF00000u, setzi(3, 0));
          EXPECT_EQ(program[k - 1] & 0xFFF00000u, setzi(4, 0));
          EXPECT_TRUE(in_static_data(setzi_value(program[k - 2])));
          EXPECT_TRUE(in_static_data(setzi_value(program[k - 1])));
          EXPECT_EQ(link, 9u);
        } else if (target == own->symbols.at("tolvane_static_repeat_call")) {
          ASSERT_GE(k, 1u);
          EXPECT_EQ(program[k - 1] & 0xFFF00000u, setzi(3, 0));
          EXPECT_TRUE(in_static_data(setzi_value(program[k - 1])));
          EXPECT_EQ(link, 9u);
        } else if (target == own->symbols.at("tolvane_static_worker_barrier")) {
          EXPECT_EQ(link, 7u);
        } else if (target == own->symbols.at("tolvane_static_exchange_compute_run")) {
          // m2 = iterations, m3 = the run table, m7 = the kernel: each table word names a plan
          // (bit 0 asks for the worker barrier).
          ASSERT_GE(k, 6u);
          EXPECT_EQ(program[k - 6] & 0xFFF00000u, setzi(2, 0));
          EXPECT_EQ(program[k - 5] & 0xFFF00000u, setzi(3, 0));
          EXPECT_EQ(program[k - 1] & 0xFFF00000u, setzi(7, 0));
          EXPECT_TRUE(routine.contains(setzi_value(program[k - 1])));
          const uint32_t iterations = setzi_value(program[k - 6]);
          const uint32_t table = setzi_value(program[k - 5]);
          EXPECT_GE(iterations, 2u);
          ++run_calls;
          for (uint32_t j = 0; j < iterations; ++j) {
            const std::optional<uint32_t> entry = word_at(app, *tile, table + 4 * j);
            ASSERT_TRUE(entry.has_value());
            const std::vector<uint32_t>* row = row_at(*entry & ~1u);
            ASSERT_NE(row, nullptr) << std::hex << *entry;
            // Bit 0: the tile takes part in the exchange (its row does not open with the idle word).
            EXPECT_EQ(*entry & 1u, row->empty() || row->front() != 0x40C00000u ? 1u : 0u) << std::hex << *entry;
          }
          EXPECT_EQ(link, 9u);
        } else {
          ++kernel_calls;
          EXPECT_EQ(link, 10u);
        }
      } else {
        // An exchange plan in the plan region, called with link m10.
        EXPECT_GE(target, 0x58000u);
        EXPECT_TRUE(in_static_data(target));
        EXPECT_NE(row_at(target), nullptr);
        EXPECT_EQ(link, 10u);
        plan_call = true;
      }
    }
    tiles_with_host_runs += host_run;
    tiles_with_plan_calls += plan_call;
    // The straight-line code ends in the jump to the completion routine, whose patched word names the
    // tile's completion word.
    const uint32_t complete = own->symbols.at("tolvane_static_complete");
    EXPECT_EQ(program[program.size() - 2], setzi(0, complete));
    EXPECT_EQ(program.back(), 0x43000000u);
    EXPECT_EQ(word_at(app, *tile, own->symbols.at("tolvane_static_completion_address")),
              (words_of(own->bytes)[(own->symbols.at("tolvane_static_completion_address") - own->base) / 4] &
               0xFFF00000u) | completion);
  }
  // The offset depends on where each tile's host plans ended; tiles differ in it, so a worker base
  // off by a few words cannot stay inside the bounds above on every tile.
  EXPECT_GE(completion_offsets.size(), 2u);
  // The walk saw host transfers, exchanges and kernels.
  EXPECT_GT(tiles_with_host_runs, 0u);
  EXPECT_GT(tiles_with_plan_calls, 0u);
  EXPECT_GT(kernel_calls, 0u);
  EXPECT_GT(run_calls, 0u);
}

std::vector<uint8_t> written_package(const ipu_package::Application& app, const std::filesystem::path& path) {
  auto stream = ipu_package::OutputStream::create(path);
  EXPECT_TRUE(stream.has_value());
  if (!stream) return {};
  const auto written = app.write(std::move(*stream));
  EXPECT_TRUE(written.has_value()) << written.error();
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SmallMlpPackage, PackagingTwiceWritesTheSameFile) {
  const SmallMlp& mlp = small_mlp();
  ASSERT_TRUE(mlp.app.has_value());
  const auto again = package_graph(mlp.graph, device_kernel_objects());
  ASSERT_TRUE(again.has_value()) << again.error();
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("ipu_runtime_package_" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::vector<uint8_t> first = written_package(*mlp.app, directory / "first.tlpkg");
  const std::vector<uint8_t> second = written_package(*again, directory / "second.tlpkg");
  std::filesystem::remove_all(directory);
  EXPECT_FALSE(first.empty());
  EXPECT_TRUE(first == second);
}

TEST(SmallMlpPackage, BindingsAndHostCall) {
  const SmallMlp& mlp = small_mlp();
  ASSERT_TRUE(mlp.app.has_value());
  const ipu_package::Application& app = *mlp.app;
  EXPECT_EQ(app.inputs, mlp.graph.host_inputs);
  // No plain outputs: the host outputs, then the completion binding on logical tile 0.
  ASSERT_EQ(app.outputs.size(), mlp.graph.host_outputs.size() + 1);
  for (std::size_t k = 0; k < mlp.graph.host_outputs.size(); ++k) EXPECT_EQ(app.outputs[k], mlp.graph.host_outputs[k]);
  EXPECT_EQ(app.outputs.back().name, "runtime-completion");
  EXPECT_EQ(app.outputs.back().slices.at(0).tile, 0u);
  ASSERT_EQ(app.host_exchange.calls.size(), 1u);
  EXPECT_EQ(app.host_exchange.calls[0].name, "graph");
  EXPECT_EQ(app.entry_points, (std::vector<ipu_package::EntryPoint>{{"graph", 0, 1}}));
}

TEST(SmallMlpPackage, LoadsOntoTheSimulatedCardTileForTile) {
  const SmallMlp& mlp = small_mlp();
  ASSERT_TRUE(mlp.app.has_value());
  std::ifstream in(std::filesystem::path(HESTREL_STANDIN_SDK_DIR) / "bin" / "ipu" / "tile_bootloader_ipu2.elf",
                   std::ios::binary);
  const std::vector<uint8_t> bootloader{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(bootloader.empty());

  ipu_driver_testing::SimulatedCard card;
  auto device = ipu_driver::Device::open(card, "/dev/ipu0");
  ASSERT_TRUE(device.has_value()) << device.error();
  ipu_driver_testing::SimulatedBootloader boot(card);
  auto loader = ipu_driver::Loader::create(*device, bootloader);
  ASSERT_TRUE(loader.has_value()) << loader.error();
  const auto loaded = loader->load(*mlp.app, 0);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(boot.faults().empty()) << boot.faults().front();
  EXPECT_EQ(boot.received().size(), 1472u);
  EXPECT_EQ(ipu_driver_testing::compare_loaded_images(boot, *mlp.app), std::vector<std::string>{});
}

TEST(SmallMlpPackage, LogEvents) {
  const SmallMlp& mlp = small_mlp();
  ASSERT_TRUE(mlp.app.has_value());
  const ipu_package::Application& reference = *mlp.app;
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  using namespace ipu_common::log;
  // The packaging run's events, kept apart from those of the links this test makes itself.
  std::vector<CapturedEvent> events;
  {
    ScopedCapture capture;
    const auto app = package_graph(mlp.graph, device_kernel_objects());
    ASSERT_TRUE(app.has_value()) << app.error();
    events = capture.events();
  }
  const auto with_message = [&](std::string_view message) {
    std::vector<const CapturedEvent*> found;
    for (const CapturedEvent& event : events)
      if (event.message == message) found.push_back(&event);
    return found;
  };
  const auto hex = [](uint64_t value) { return fmt::format("{:#x}", value); };

  // Per tile, from the package: image base (the stub's target), program base and length.
  struct TileCode {
    uint32_t image_base = 0;
    uint32_t image_length = 0;
    uint32_t program_base = 0;
    uint32_t program_length = 0;
  };
  std::vector<TileCode> code(1472);
  for (uint16_t logical = 0; logical < 1472; ++logical) {
    const ipu_package::TileImage& tile = *ipu_runtime::testing::find_tile(reference, topology.logical_to_physical[logical]);
    const uint32_t entry = setzi_value(*word_at(reference, tile, 0x4C010));
    for (const ipu_package::Segment* segment : segments_with_flags(tile, 5)) {
      if (segment->address == 0x4C010) continue;
      if (inside_segment(*segment, entry))
        code[logical].image_base = segment->address, code[logical].image_length = segment->file_size;
      else
        code[logical].program_base = segment->address, code[logical].program_length = segment->file_size;
    }
  }

  const auto packaged = with_message("packaged static executable graph");
  ASSERT_EQ(packaged.size(), 1u);
  std::size_t exchanges = 0;
  for (const auto& step : mlp.programs[0].steps) exchanges += step.as_exchange() != nullptr;
  uint32_t max_program = 0;
  std::size_t largest = 0;
  for (std::size_t k = 0; k < code.size(); ++k) {
    max_program = std::max(max_program, code[k].program_length);
    if (code[k].program_length >= code[largest].program_length) largest = k;
  }
  const auto [min_image, max_image] = std::ranges::minmax(code, {}, &TileCode::image_base);
  const auto [min_program, max_program_base] = std::ranges::minmax(code, {}, &TileCode::program_base);
  EXPECT_EQ(packaged[0]->level, Level::Info);
  EXPECT_EQ(packaged[0]->target, "ipu_runtime");
  EXPECT_EQ(packaged[0]->value("tiles"), "1472");
  EXPECT_EQ(packaged[0]->value("exchange_launches"), std::to_string(exchanges));
  EXPECT_EQ(packaged[0]->value("host_inputs"), std::to_string(mlp.graph.host_inputs.size()));
  EXPECT_EQ(packaged[0]->value("host_outputs"), std::to_string(mlp.graph.host_outputs.size()));
  EXPECT_EQ(packaged[0]->value("max_program_bytes"), std::to_string(max_program));
  EXPECT_EQ(packaged[0]->value("minimum_image_base"), hex(min_image.image_base));
  EXPECT_EQ(packaged[0]->value("maximum_image_base"), hex(max_image.image_base));
  EXPECT_EQ(packaged[0]->value("minimum_program_base"), hex(min_program.program_base));
  EXPECT_EQ(packaged[0]->value("maximum_program_base"), hex(max_program_base.program_base));

  // Distinct final links: pairs of image base and retained symbols, the exchange-compute run routine
  // among them where the tile's program calls it.
  std::map<std::pair<uint32_t, std::vector<std::string>>, ipu_elf::LinkedImage> links;
  std::set<std::pair<uint32_t, std::vector<std::string>>> final_links;
  std::vector<std::size_t> run_calls(1472);
  for (uint16_t logical = 0; logical < 1472; ++logical) {
    auto key = std::make_pair(code[logical].image_base, expected_symbols(mlp.programs[logical], false));
    auto it = links.find(key);
    if (it == links.end()) {
      ipu_elf::LinkOptions options;
      options.image_base = key.first;
      options.entry_symbol = "tolvane_static_start";
      options.retained_symbols = key.second;
      auto image = ipu_elf::link(device_kernel_objects(), options);
      ASSERT_TRUE(image.has_value()) << image.error();
      it = links.emplace(key, std::move(*image)).first;
    }
    const uint32_t run_routine = it->second.symbols.at("tolvane_static_exchange_compute_run");
    const ipu_package::TileImage& tile = *ipu_runtime::testing::find_tile(reference, topology.logical_to_physical[logical]);
    const ipu_package::Segment* program = segment_holding(tile, code[logical].program_base);
    ASSERT_NE(program, nullptr);
    for (const uint32_t word : words_of(segment_bytes(reference, *program)))
      run_calls[logical] += is_call(word) && call_target(word) == run_routine;
    final_links.emplace(key.first, expected_symbols(mlp.programs[logical], run_calls[logical] != 0));
  }
  EXPECT_EQ(packaged[0]->value("distinct_image_bases"), std::to_string(final_links.size()));

  // The largest program (the last of the largest): no templates, so its breakdown.
  const auto breakdown = with_message("largest generated tile program breakdown");
  ASSERT_EQ(breakdown.size(), 1u);
  EXPECT_EQ(breakdown[0]->value("logical_tile"), std::to_string(largest));
  EXPECT_EQ(breakdown[0]->value("generated_bytes"), std::to_string(max_program));
  EXPECT_EQ(breakdown[0]->value("support_image_bytes"), std::to_string(code[largest].image_length));
  EXPECT_EQ(breakdown[0]->value("generated_fused_runs"), std::to_string(run_calls[largest]));
  {
    uint64_t plan_bytes = 0;
    uint64_t host_bytes = 0;
    const ipu_package::TileImage& tile = *ipu_runtime::testing::find_tile(reference, topology.logical_to_physical[largest]);
    for (const ipu_package::Segment* segment : segments_with_flags(tile, 7))
      (segment->address == 0x58000 ? plan_bytes : host_bytes) += segment->file_size;
    EXPECT_EQ(breakdown[0]->value("exchange_plan_bytes"), std::to_string(plan_bytes));
    EXPECT_EQ(breakdown[0]->value("host_plan_and_state_bytes"), std::to_string(host_bytes));
  }
  EXPECT_TRUE(with_message("largest generated tile program uses static templates").empty());
  EXPECT_TRUE(with_message("largest static template record set").empty());

  // Logical tile 0's host runtime, once.
  const auto runtime = with_message("packed segmented host runtime");
  ASSERT_EQ(runtime.size(), 1u);
  const ipu_package::TileImage& tile0 = *ipu_runtime::testing::find_tile(reference, topology.logical_to_physical[0]);
  EXPECT_EQ(runtime[0]->value("completion"), hex(tile0.diagnostic_address));
  EXPECT_EQ(runtime[0]->level, Level::Info);
  {
    // The packed ranges are the tile's static data segments apart from its exchange plan region.
    std::vector<std::string> ranges;
    for (const ipu_package::Segment* segment : segments_with_flags(tile0, 7))
      if (segment->address != 0x58000)
        ranges.push_back(fmt::format("({:#x}, {:#x})", segment->address, segment->address + segment->file_size));
    std::ranges::sort(ranges);
    EXPECT_EQ(runtime[0]->value("ranges"), fmt::format("[{}]", fmt::join(ranges, ", ")));
    // The runtime block starts 224 bytes below the worker base patched into the tile's runtime.
    std::vector<std::string> names = expected_symbols(mlp.programs[0], false);
    ipu_elf::LinkOptions options;
    options.image_base = code[0].image_base;
    options.entry_symbol = "tolvane_static_start";
    options.retained_symbols = names;
    auto own = ipu_elf::link(device_kernel_objects(), options);
    ASSERT_TRUE(own.has_value()) << own.error();
    if (own->bytes.size() != code[0].image_length) {
      options.retained_symbols = expected_symbols(mlp.programs[0], true);
      own = ipu_elf::link(device_kernel_objects(), options);
      ASSERT_TRUE(own.has_value()) << own.error();
    }
    ASSERT_EQ(own->bytes.size(), code[0].image_length);
    const uint32_t worker_base = setzi_value(*word_at(reference, tile0, own->symbols.at("tolvane_static_worker_base")));
    EXPECT_EQ(runtime[0]->value("worker_sync"), hex(worker_base - 224));
    // Tile 0's first run opens with its own input chunk, phase 0: the input's first slice, 3072 bytes
    // from host offset 64, staged at 0x50180 (the first low runtime candidate: the MLP's tensors lie
    // from 0x80000 up) and copied as 768 words to the slice's address. Tile 0 is its own request tile,
    // so its packet (1, 0 and the headers of three long packets of 1024 bytes: 8 words) goes to
    // 0x50000. The first run table is the one place of the tile's host runtime data whose first
    // descriptor carries these staged-copy and packet words.
    const ipu_package::RegionSlice& first = mlp.graph.host_inputs.at(0).slices.at(0);
    ASSERT_EQ(first.tile, 0u);
    ASSERT_EQ(first.file_offset, 0u);
    ASSERT_EQ(first.size, 3072u);
    const std::vector<uint32_t> staged_descriptor{first.tile_address, 0x50180, 768 | 8u << 24};
    std::vector<uint32_t> tables;
    std::vector<const ipu_package::Segment*> host_runtime;
    for (const ipu_package::Segment* segment : segments_with_flags(tile0, 7)) {
      if (segment->address == 0x58000) continue;
      host_runtime.push_back(segment);
      const std::vector<uint32_t> data = words_of(segment_bytes(reference, *segment));
      for (std::size_t k = 0; k + 4 <= data.size(); ++k)
        if (std::equal(staged_descriptor.begin(), staged_descriptor.end(),
                       data.begin() + static_cast<std::ptrdiff_t>(k + 1)))
          tables.push_back(segment->address + 4 * static_cast<uint32_t>(k));
    }
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(runtime[0]->value("first_run_table"), hex(tables[0]));
    // The run state: 8 bytes of the packed host runtime data, aligned like every packed object, that
    // packaging leaves zero.
    const uint32_t run_state =
        static_cast<uint32_t>(std::stoul(runtime[0]->value("run_state").value_or("0"), nullptr, 16));
    EXPECT_EQ(run_state % 8, 0u);
    EXPECT_TRUE(std::ranges::any_of(host_runtime, [&](const ipu_package::Segment* segment) {
      return segment->address <= run_state && run_state + 8 <= segment->address + segment->file_size;
    })) << hex(run_state);
    EXPECT_EQ(word_at(reference, tile0, run_state), 0u);
    EXPECT_EQ(word_at(reference, tile0, run_state + 4), 0u);
  }
  {
    // Over all tiles, the smallest and largest end of the packed host-runtime data and of the
    // exchange plan region.
    uint32_t min_host_end = UINT32_MAX;
    uint32_t max_host_end = 0;
    uint32_t min_plan_end = UINT32_MAX;
    uint32_t max_plan_end = 0;
    for (const ipu_package::TileImage& tile : reference.tiles) {
      uint32_t host_end = 0;
      uint32_t plan_end = 0x58000;
      for (const ipu_package::Segment* segment : segments_with_flags(tile, 7))
        (segment->address == 0x58000 ? plan_end : host_end) =
            std::max(segment->address == 0x58000 ? plan_end : host_end, segment->address + segment->file_size);
      min_host_end = std::min(min_host_end, host_end);
      max_host_end = std::max(max_host_end, host_end);
      min_plan_end = std::min(min_plan_end, plan_end);
      max_plan_end = std::max(max_plan_end, plan_end);
    }
    const auto host_plans = with_message("packed host exchange plans");
    ASSERT_EQ(host_plans.size(), 1u);
    EXPECT_EQ(host_plans[0]->value("minimum_end"), hex(min_host_end));
    EXPECT_EQ(host_plans[0]->value("maximum_end"), hex(max_host_end));
    const auto exchange_plans = with_message("deduplicated device exchange plans");
    ASSERT_EQ(exchange_plans.size(), 1u);
    EXPECT_EQ(exchange_plans[0]->value("minimum_plan_end"), hex(min_plan_end));
    EXPECT_EQ(exchange_plans[0]->value("maximum_plan_end"), hex(max_plan_end));
  }

  // One event per host transfer chunk: the call counts 2n - 1 phases for n chunks.
  const auto transfers = with_message("planned static host transfer");
  ASSERT_EQ(reference.host_exchange.calls.size(), 1u);
  EXPECT_EQ(transfers.size(), (reference.host_exchange.calls[0].phases + 1) / 2);
  ASSERT_FALSE(transfers.empty());
  EXPECT_EQ(transfers[0]->value("index"), "0");
  EXPECT_EQ(transfers[0]->value("direction"), "ToTile");
  EXPECT_EQ(transfers.back()->value("direction"), "ToHost");
  const unsigned long physical = std::stoul(*transfers[0]->value("physical_tile"));
  EXPECT_EQ(transfers[0]->value("xreq_physical_tile"), std::to_string(physical & 0x3D));
}

}  // namespace
}  // namespace ipu_runtime
