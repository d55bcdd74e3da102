// The allocator memory profile of the default MLP: every allocation of every tile appears, bindings
// name the blocks they cover, and the file the package's writer makes reads back with the capnp tool
// and the shipped schema.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipu_exchange/topology.hpp"
#include "ipu_package/output_stream.hpp"
#include "ipu_runtime/profiling.hpp"
#include "support/mlp_graph.hpp"

using namespace ipu_runtime;
using ipu_compiler::Allocation;
using ipu_compiler::BlockPlacement;
using ipu_package::MemoryProfile;
using ipu_package::MemoryRegion;

namespace {

// Builds the default MLP plan, its graph and the allocator memory profile once for the whole
// suite. The results are kept in static members so every test shares them.
class DefaultMlpMemoryProfile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto config = ipu_runtime::testing::default_mlp_config();
    auto plan = ipu_compiler::plan_blocked_mlp(config);
    ASSERT_TRUE(plan) << plan.error();
    // The block placements are copied out before the plan is moved into mlp_graph. Only the first
    // weights entry is kept.
    input_ = plan->input;
    weights_ = plan->weights.front();
    output_ = plan->output;
    auto graph = ipu_runtime::testing::mlp_graph(std::move(*plan), config);
    ASSERT_TRUE(graph) << graph.error();
    graph_ = std::make_unique<ExecutableGraph>(std::move(*graph));
    auto profile = allocator_memory_profile(*graph_);
    ASSERT_TRUE(profile) << profile.error();
    profile_ = std::make_unique<MemoryProfile>(std::move(*profile));
  }
  // Frees the shared profile and graph after the last test.
  static void TearDownTestSuite() {
    profile_.reset();
    graph_.reset();
  }

  // The region of the block's tensor at the block's address on its tile.
  static const MemoryRegion* block_region(const BlockPlacement& block) {
    // Indexes the profile's tiles by the block's tile number through at(), which throws when the
    // number is out of range. The region must match both address and tensor id.
    for (const MemoryRegion& region : profile_->tiles.at(block.tile).regions)
      if (region.address == block.address && region.tensor == block.tensor.value) return &region;
    return nullptr;
  }

  static std::unique_ptr<ExecutableGraph> graph_;
  static std::unique_ptr<MemoryProfile> profile_;
  static std::vector<BlockPlacement> input_, weights_, output_;
};
std::unique_ptr<ExecutableGraph> DefaultMlpMemoryProfile::graph_;
std::unique_ptr<MemoryProfile> DefaultMlpMemoryProfile::profile_;
std::vector<BlockPlacement> DefaultMlpMemoryProfile::input_, DefaultMlpMemoryProfile::weights_,
    DefaultMlpMemoryProfile::output_;

// A region as the capnp tool writes it in its short form.
std::string short_text(const MemoryRegion& region) {
  // Puts a backslash before each quote and each backslash in the region name.
  std::string name;
  for (char c : region.name) {
    if (c == '"' || c == '\\') name += '\\';
    name += c;
  }
  // A region with no tensor is printed as hasTensor = false with tensor = 0.
  return fmt::format(
      "(address = {}, size = {}, category = \"{}\", name = \"{}\", hasTensor = {}, tensor = {}, liveFrom = {}, "
      "liveUntil = {})",
      region.address, region.size, region.category, name, region.tensor ? "true" : "false", region.tensor.value_or(0),
      region.live_from, region.live_until);
}

std::string short_text(const MemoryProfile& profile) {
  // The schema version is written as the literal 1.
  std::string text = fmt::format("(schemaVersion = 1, memoryBase = {}, memorySize = {}, tiles = [", profile.memory_base,
                                 profile.memory_size);
  for (std::size_t t = 0; t < profile.tiles.size(); ++t) {
    const auto& tile = profile.tiles[t];
    if (t > 0) text += ", ";
    text += fmt::format("(logicalTile = {}, physicalTile = {}, regions = [", tile.logical_tile, tile.physical_tile);
    for (std::size_t r = 0; r < tile.regions.size(); ++r) {
      if (r > 0) text += ", ";
      text += short_text(tile.regions[r]);
    }
    text += "])";
  }
  // The text ends in a newline, matching the last line of the tool's output.
  text += "])\n";
  return text;
}

}  // namespace

TEST_F(DefaultMlpMemoryProfile, EveryTileWithItsAllocations) {
  const ipu_compiler::Schedule& schedule = graph_->schedule;
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  // In decimal these are 311296 and 638976, the figures the capnp decode test looks for.
  EXPECT_EQ(profile_->memory_base, 0x4C000u);
  EXPECT_EQ(profile_->memory_size, 0x9C000u);
  ASSERT_EQ(profile_->tiles.size(), 1472u);

  // Each tile's regions are its allocations, ordered by address and then lifetime.
  using Key = std::tuple<uint32_t, uint64_t, uint64_t, uint32_t, uint64_t, bool>;
  // Groups the schedule's allocations by tile, reducing the home kind to a bool so it can be
  // compared with the category string.
  std::vector<std::vector<Key>> expected(1472);
  for (const Allocation& a : schedule.allocations)
    expected.at(a.tile).emplace_back(a.address, a.live_from, a.live_until, a.size, a.tensor.value, a.kind.is_home());
  std::size_t regions = 0;
  for (uint16_t t = 0; t < 1472; ++t) {
    const auto& tile = profile_->tiles[t];
    ASSERT_EQ(tile.logical_tile, t);
    ASSERT_EQ(tile.physical_tile, topology.logical_to_physical[t]);
    std::vector<Key> got;
    for (const MemoryRegion& r : tile.regions) {
      ASSERT_TRUE(r.tensor);
      // Passes only when the category is "home" or "exchange_staging".
      ASSERT_EQ(r.category, r.category == "home" ? "home" : "exchange_staging");
      got.emplace_back(r.address, r.live_from, r.live_until, r.size, *r.tensor, r.category == "home");
    }
    // Order is checked on address, live_from and live_until only. Both lists are then sorted on
    // every field so they compare as multisets.
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](const Key& a, const Key& b) {
                                 return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
                                        std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
                               }))
        << "tile " << t;
    std::sort(got.begin(), got.end());
    std::sort(expected[t].begin(), expected[t].end());
    ASSERT_EQ(got, expected[t]) << "tile " << t;
    regions += got.size();
  }
  // The region count summed over all tiles must equal the total number of allocations.
  EXPECT_EQ(regions, schedule.allocations.size());
}

TEST_F(DefaultMlpMemoryProfile, BindingsNameTheBlocksTheyCover) {
  for (const auto& [blocks, name] :
       {std::pair{&input_, "input"}, std::pair{&weights_, "layer_0_weight"}, std::pair{&output_, "output"}}) {
    ASSERT_FALSE(blocks->empty());
    for (const BlockPlacement& block : *blocks) {
      const MemoryRegion* region = block_region(block);
      ASSERT_NE(region, nullptr) << name << " tensor " << block.tensor.value;
      // Only a substring match is required, so a name may carry more text around the binding name.
      EXPECT_NE(region->name.find(name), std::string::npos) << region->name;
    }
  }
  std::size_t accumulators = 0;
  // Counts regions whose names begin with the GEMM accumulator prefix, and at least one is
  // expected.
  for (const auto& tile : profile_->tiles)
    for (const MemoryRegion& region : tile.regions) accumulators += region.name.starts_with("GEMM accumulator block (");
  EXPECT_GT(accumulators, 0u);
}

TEST_F(DefaultMlpMemoryProfile, WrittenFileDecodesWithTheCapnpTool) {
  // The array must be writable because mkstemp replaces the XXXXXX suffix in place.
  char path[] = "/tmp/hestrel-memory-profile-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const auto written = profile_->write(ipu_package::OutputStream(fd));
  ASSERT_TRUE(written) << written.error();

  // Has the tool decode the file into short text form using the memory_profile.capnp schema, with
  // the file fed through shell redirection.
  const std::string command = std::string(HESTREL_CAPNP_TOOL) + " decode --short -I/usr/include " + HESTREL_SCHEMA_DIR +
                              "/memory_profile.capnp MemoryProfile < " + path;
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::vector<char> buffer(1 << 20);
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
    // A nonzero status means the command itself failed.
    EXPECT_EQ(pclose(pipe), 0);
  }
  unlink(path);
  ASSERT_TRUE(
      text.starts_with("(schemaVersion = 1, memoryBase = 311296, memorySize = 638976, tiles = [(logicalTile = 0, "))
      << text.substr(0, 200);
  // The whole message, every tile and region, as the tool reads it.
  const std::string expected = short_text(*profile_);
  // Comparing sizes first makes a mismatch fail quickly. EXPECT_TRUE on equality avoids printing
  // both very long texts.
  ASSERT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text == expected);
}

// Written a tile at a time, as the program writes it, the file is byte for byte the built profile's.
TEST_F(DefaultMlpMemoryProfile, WrittenStraightIsTheBuiltProfilesFile) {
  // Reads the whole file in 1 MiB chunks, then deletes it. A file that cannot be opened yields an
  // empty vector.
  const auto read_back = [](const char* path) {
    std::vector<char> bytes;
    if (FILE* file = std::fopen(path, "rb")) {
      std::vector<char> buffer(1 << 20);
      while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file))
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      std::fclose(file);
    }
    unlink(path);
    return bytes;
  };
  char built_path[] = "/tmp/hestrel-memory-profile-XXXXXX";
  const int built_fd = mkstemp(built_path);
  ASSERT_GE(built_fd, 0);
  // Writing the fully built profile produces the reference bytes.
  const auto built = profile_->write(ipu_package::OutputStream(built_fd));
  ASSERT_TRUE(built) << built.error();
  const std::vector<char> expected = read_back(built_path);

  char path[] = "/tmp/hestrel-memory-profile-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Writes the profile tile by tile, taking its stream from the callback given here. It returns
  // the number of tiles written, which must be all 1472.
  const auto tiles = write_allocator_memory_profile(
      *graph_, [fd]() -> Result<ipu_package::OutputStream> { return ipu_package::OutputStream(fd); });
  ASSERT_TRUE(tiles) << tiles.error();
  EXPECT_EQ(*tiles, 1472u);
  const std::vector<char> got = read_back(path);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}
