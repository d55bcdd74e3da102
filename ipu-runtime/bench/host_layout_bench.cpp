// Plans the program's default MLP (batch 512, width 2048, 8 layers, 1472 tiles, row block 13), binds
// its input, weights and output to the host as the program does, then times the host transfer layout, the host phase index, every tile's host plan layout
// and the writing of every tile's plans at their provisional addresses. Prints the wall time of each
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
#include <ipu_runtime/blocked_data.hpp>
#include <ipu_exchange/topology.hpp>

#include "lib/host_layout/host_layout.hpp"
#include "lib/host_layout/host_plans.hpp"

namespace {

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

int fail(const ipu_runtime::Error& error) {
  std::fprintf(stderr, "%s\n", error.debug_string().c_str());
  return 101;
}

}  // namespace

int main() {
  using namespace ipu_compiler;
  using clock = std::chrono::steady_clock;
  const auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();

  const BlockedMlpConfig config{512, 2048, 8, 64, 64, 13, 1472, ipu_common::tile_memory::resident_data_start,
                                ipu_common::tile_memory::resident_data_end, GemmDataType::f32()};
  auto plan = plan_blocked_mlp(config);
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().debug_string().c_str());
    return 101;
  }
  ipu_runtime::ExecutableGraph graph;
  const auto bind = [&](std::string name, uint16_t rows, const std::vector<BlockPlacement>& blocks,
                        std::vector<ipu_package::Binding>& to) {
    auto binding = ipu_runtime::block_binding(std::move(name), rows, config.width, blocks);
    if (binding) to.push_back(std::move(*binding));
    return binding.has_value();
  };
  bool bound = bind("input", config.batch, plan->input, graph.host_inputs);
  for (std::size_t layer = 0; layer < plan->weights.size(); ++layer)
    bound = bound && bind("layer_" + std::to_string(layer) + "_weight", config.width, plan->weights[layer], graph.host_inputs);
  bound = bound && bind("output", config.batch, plan->output, graph.host_outputs);
  if (!bound) {
    std::fprintf(stderr, "cannot bind the MLP's blocks\n");
    return 101;
  }
  graph.schedule = std::move(plan->schedule);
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
  plans.reserve(topology.tile_count());
  std::size_t active = 0;
  std::size_t area_bytes = 0;
  for (uint16_t tile = 0; tile < topology.tile_count(); ++tile) {
    auto tile_plans = ipu_runtime::layout_tile_host_plans(tile, ipu_common::tile_memory::static_plans, topology, *phases);
    if (!tile_plans) return fail(tile_plans.error());
    active += tile_plans->active.size();
    area_bytes += tile_plans->end - tile_plans->start;
    plans.push_back(std::move(*tile_plans));
  }
  const auto planned_tiles = clock::now();
  const double after_layout = resident_mb();
  for (uint16_t tile = 0; tile < topology.tile_count(); ++tile) {
    const ipu_runtime::TileHostPlans& tile_plans = plans[tile];
    std::vector<ipu_runtime::StaticRegion> regions{
        {tile_plans.start, std::vector<uint8_t>(tile_plans.end - tile_plans.start)}};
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
  std::printf("peak memory %.1f MB (%.1f MB after planning); host steps added %.1f MB resident (%.1f MB after the "
              "layouts)\n",
              peak_mb(), planned_peak, resident_mb() - before, after_layout - before);
  return 0;
}
