// Plans the program's default MLP (batch 512, width 2048, 8 layers, 1472 tiles, row block 13), binds
// its input, weights and output to the host as the program does, then times the host transfer layout,
// the host phase index, every tile's host plan layout and the writing of every tile's plans at their
// provisional addresses. Prints the wall time of each
// step, the process's peak resident memory, and how much resident memory the host steps added.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <ipu_common/tile_memory.hpp>
#include <ipu_compiler/mlp.hpp>
#include <ipu_exchange/topology.hpp>

#include "lib/host_layout/host_layout.hpp"
#include "lib/host_layout/host_plans.hpp"
#include "support/mlp_graph.hpp"

namespace {

// On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes. It is the peak of the
// whole process so far, not of one step.
double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The second field of /proc/self/statm is the resident page count, multiplied here by the page
// size. It stays 0 if the file cannot be read.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

int fail(const ipu_runtime::Error& error) {
  std::fprintf(stderr, "%s\n", error.debug_string().c_str());
  // Every failure exits with 101, as the planning failure in main does.
  return 101;
}

}  // namespace

int main() {
  using namespace ipu_compiler;
  using clock = std::chrono::steady_clock;
  const auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();

  const BlockedMlpConfig config = ipu_runtime::testing::default_mlp_config();
  auto plan = plan_blocked_mlp(config);
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().debug_string().c_str());
    return 101;
  }
  auto made = ipu_runtime::testing::mlp_graph(std::move(*plan), config);
  if (!made) return fail(made.error());
  const ipu_runtime::ExecutableGraph graph = std::move(*made);
  // Both memory readings are taken after the graph is built, so later differences count only the
  // host steps.
  const double planned_peak = peak_mb();
  const double before = resident_mb();

  const auto start = clock::now();
  auto layout = ipu_runtime::build_static_host_layout(graph);
  if (!layout) return fail(layout.error());
  const auto laid_out = clock::now();
  auto phases = ipu_runtime::HostPhases::build(*layout);
  if (!phases) return fail(phases.error());
  const auto indexed = clock::now();
  std::vector<ipu_runtime::TileHostPlans> plans;
  // Reserving one entry per tile keeps vector growth out of the timed per-tile loop.
  plans.reserve(topology.tile_count());
  std::size_t active = 0;
  std::size_t area_bytes = 0;
  // Tiles are planned by logical index, which is also the index into plans that the writing loop
  // uses.
  for (uint16_t tile = 0; tile < topology.tile_count(); ++tile) {
    auto tile_plans =
        ipu_runtime::layout_tile_host_plans(tile, ipu_common::tile_memory::static_plans, topology, *phases);
    if (!tile_plans) return fail(tile_plans.error());
    active += tile_plans->active.size();
    // The area is end - start for each tile, summed over all tiles for the report.
    area_bytes += tile_plans->end - tile_plans->start;
    plans.push_back(std::move(*tile_plans));
  }
  const auto planned_tiles = clock::now();
  const double after_layout = resident_mb();
  for (uint16_t tile = 0; tile < topology.tile_count(); ++tile) {
    const ipu_runtime::TileHostPlans& tile_plans = plans[tile];
    std::vector<ipu_runtime::StaticRegion> regions{
        {tile_plans.start, std::vector<uint8_t>(tile_plans.end - tile_plans.start)}};
    // Plans are laid out by logical tile, but writing addresses the physical tile from the
    // topology's mapping.
    const uint16_t physical = topology.logical_to_physical[tile];
    if (auto written = ipu_runtime::write_static_host_plans(physical, {*phases, tile_plans}, regions); !written)
      return fail(written.error());
  }
  const auto written = clock::now();

  std::printf("host chunks %zu (inputs %zu, outputs %zu), staged %zu, host pages %zu, active tile phases %zu, "
              "host plan area bytes %zu\n",
              layout->inputs.size() + layout->outputs.size(), layout->inputs.size(), layout->outputs.size(),
              static_cast<std::size_t>(std::ranges::count_if(
                  layout->inputs, [](const auto& t) { return t.copy_destination.has_value(); })),
              layout->protocol.pages.size(), active, area_bytes);
  std::printf("build_static_host_layout %.3f s, host phases %.3f s, tile host plans %.3f s, "
              "write_static_host_plans %.3f s, total %.3f s\n",
              seconds(start, laid_out), seconds(laid_out, indexed), seconds(indexed, planned_tiles),
              seconds(planned_tiles, written), seconds(start, written));
  // The first figure is the process peak and the second is the peak before the host steps. The
  // last two are resident growth from the baseline, at the end and right after the layouts.
  std::printf("peak memory %.1f MB (%.1f MB after planning); host steps added %.1f MB resident (%.1f MB after the "
              "layouts)\n",
              peak_mb(), planned_peak, resident_mb() - before, after_layout - before);
  return 0;
}
