// Plans the program's default MLP (batch 512, width 2048, 8 layers, 1472 tiles, row block 13) and runs
// the placement searches once per tile against that tile's allocations, as packaging does: the image
// and program, one static data region and a packing of host-plan sized objects. Prints the wall time
// of the placements and the process's peak resident memory.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <ipu_compiler/mlp.hpp>

#include "lib/tile_memory/placement.hpp"
#include "support/mlp_graph.hpp"

int main() {
  using namespace ipu_compiler;
  using ipu_runtime::AddressRange;
  using clock = std::chrono::steady_clock;
  const auto plan = plan_blocked_mlp(ipu_runtime::testing::default_mlp_config());
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().debug_string().c_str());
    return 101;
  }
  const auto start = clock::now();
  std::vector<std::vector<AddressRange>> tile_ranges(plan->schedule.tile_count);
  for (const Allocation& allocation : plan->schedule.allocations) {
    const auto range = ipu_runtime::allocation_range(allocation);
    if (!range) {
      std::fprintf(stderr, "%s\n", range.error().debug_string().c_str());
      return 101;
    }
    tile_ranges[allocation.tile].push_back(*range);
  }
  // Sixteen objects of the sizes host plans and the runtime block have: packets, programs, tables.
  std::vector<AddressRange> objects;
  uint32_t cursor = 0x60000;
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t length = (i == 0) ? 2020 : 16 + 24 * (i % 5);
    objects.push_back({cursor, cursor + length});
    cursor += (length + 7) / 8 * 8;
  }
  const auto indexed = clock::now();

  constexpr uint32_t runtime_end = 0x5A000;
  const auto report = [](uint16_t tile, const ipu_runtime::Error& error) {
    std::fprintf(stderr, "tile %u: %s\n", unsigned{tile}, error.debug_string().c_str());
    return 101;
  };
  std::size_t placed = 0;
  for (uint16_t tile = 0; tile < plan->schedule.tile_count; ++tile) {
    const auto& ranges = tile_ranges[tile];
    const auto packed = ipu_runtime::pack_data_objects_for_tile(ranges, tile, runtime_end, objects, false, {});
    if (!packed) return report(tile, packed.error());
    const auto region = ipu_runtime::data_region_base_for_tile(ranges, tile, runtime_end, 0x200, 4, packed->ranges);
    if (!region) return report(tile, region.error());
    const auto bases =
        ipu_runtime::executable_region_bases_for_tile(ranges, tile, runtime_end, 0x9000, 0x6000, packed->ranges);
    if (!bases) return report(tile, bases.error());
    placed += packed->relocations.size() + 3;
  }
  const auto done = clock::now();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf("allocations %zu over %u tiles, placements %zu\n", plan->schedule.allocations.size(),
              unsigned{plan->schedule.tile_count}, placed);
  std::printf("allocation ranges %.3f s, placement %.3f s, peak memory %.1f MB\n", seconds(start, indexed),
              seconds(indexed, done), static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
