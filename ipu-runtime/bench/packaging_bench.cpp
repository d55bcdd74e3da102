// Plans and lowers the program's default MLP (batch 512, width 2048, 8 layers, 1472 tiles, row block
// 13), then runs each packaging stage in turn and prints its wall time and the process's peak resident
// memory after it. A stage is one entry of `stages()`: it reads what earlier stages left in the
// context and stores its own result there.
//
// `packaging_bench pipeline` runs only what the program runs: plan the MLP, then package it (the
// pipeline lowers the schedule itself), so that the peak memory is the pipeline's own.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ipu_compiler/lowering.hpp"
#include "ipu_compiler/mlp.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/blocked_data.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"
#include "ipu_runtime/packaging.hpp"
#include "lib/host_layout/host_layout.hpp"
#include "lib/host_layout/host_plans.hpp"
#include "lib/packaging/exchange_plans.hpp"
#include "mlp_kernels.hpp"
#include "static_codegen/control_program.hpp"

namespace {

using ipu_runtime::Result;

struct Context {
  ipu_compiler::BlockedMlpPlan plan;
  std::vector<ipu_compiler::LoweredTileProgram> programs;
  std::size_t exchange_count = 0;  // Exchange steps per program
  std::vector<ipu_runtime::TileExchangePlans> exchange_plans;
  ipu_runtime::ExecutableGraph graph;  // takes the plan's schedule once the programs are lowered
  std::optional<ipu_runtime::HostPhases> host_phases;
  std::vector<ipu_runtime::TileHostPlans> host_plans;  // by logical tile
  std::vector<std::vector<uint8_t>> objects;             // runtime, GEMM, GELU
};

const ipu_compiler::BlockedMlpConfig default_config{512,     2048,    8, 64, 64, 13, 1472,
                                                    0xA0000, 0xE8000, ipu_compiler::GemmDataType::f32()};

// The host bindings of the program over the plan's blocks; the schedule moves into the graph.
Result<void> bind_graph(Context& c) {
  const uint16_t width = 2048;
  const uint16_t batch = 512;
  auto input = ipu_runtime::block_binding("input", batch, width, c.plan.input);
  if (!input) return std::unexpected(input.error());
  c.graph.host_inputs.push_back(std::move(*input));
  for (std::size_t layer = 0; layer < c.plan.weights.size(); ++layer) {
    auto weight = ipu_runtime::block_binding(fmt::format("layer_{}_weight", layer), width, width,
                                             c.plan.weights[layer]);
    if (!weight) return std::unexpected(weight.error());
    c.graph.host_inputs.push_back(std::move(*weight));
  }
  auto output = ipu_runtime::block_binding("output", batch, width, c.plan.output);
  if (!output) return std::unexpected(output.error());
  c.graph.host_outputs.push_back(std::move(*output));
  c.graph.schedule = std::move(c.plan.schedule);
  return {};
}

Result<std::string> plan_stage(Context& c) {
  auto plan = ipu_compiler::plan_blocked_mlp(default_config);
  if (!plan) return std::unexpected(plan.error());
  c.plan = std::move(*plan);
  return fmt::format("{} phases", c.plan.schedule.phases.size());
}

Result<std::string> compile_stage(Context& c) {
  auto objects = hestrel_bench::compile_mlp_kernels(c.plan);
  if (!objects) return std::unexpected(objects.error());
  c.objects = std::move(*objects);
  return fmt::format("{} objects", c.objects.size());
}

Result<std::string> package_stage(Context& c) {
  auto app = ipu_runtime::package_graph(c.graph, c.objects);
  if (!app) return std::unexpected(app.error());
  std::size_t segments = 0;
  std::size_t blob_bytes = 0;
  for (const auto& tile : app->tiles) segments += tile.segments.size();
  for (const auto& blob : app->blobs()) blob_bytes += blob.bytes.size();
  return fmt::format("{} tiles, {} segments, {} blobs of {} bytes", app->tiles.size(), segments, app->blobs().size(),
                     blob_bytes);
}

// Stand-in symbol table for the control programs: fixed addresses for the runtime routines and one
// per kernel operation that the programs call.
ipu_runtime::SymbolTable stand_in_symbols(std::span<const ipu_compiler::LoweredTileProgram> programs) {
  ipu_runtime::SymbolTable symbols = {
      {"tolvane_static_worker_barrier", 0x4D000}, {"tolvane_static_repeat_call", 0x4D100},
      {"tolvane_static_host_run", 0x4D200},       {"tolvane_static_exchange_compute_run", 0x4D300},
      {"tolvane_static_complete", 0x4D600},
  };
  uint32_t kernel = 0x4E000;
  for (const auto& program : programs)
    for (const auto& step : program.steps)
      if (const auto* compute = step.as_compute())
        if (symbols.emplace("tolvane_" + compute->command->specialization().operation, kernel).second) kernel += 0x800;
  return symbols;
}

// One direction's host phases as the tile sees them: the idle plan everywhere except the phases it
// takes part in.
void fill_host_phases(std::vector<ipu_runtime::HostPhaseCall>& calls, const ipu_runtime::TileHostPlans& plans,
                      uint32_t first, uint32_t count) {
  calls.assign(count, {plans.idle_address, false, std::nullopt});
  for (const auto& phase : plans.active)
    if (phase.phase >= first && phase.phase - first < count)
      calls[phase.phase - first] = {phase.address, true, phase.run_table};
}

// A stage returns a one-line summary of what it made, or its error.
struct Stage {
  const char* name;
  std::function<Result<std::string>(Context&)> run;
};

std::vector<Stage> stages() {
  return {
      {"plan MLP", plan_stage},
      {"lower tile programs",
       [](Context& c) -> Result<std::string> {
         auto programs = c.plan.schedule.lower_tile_programs(ipu_exchange::Topology::c600());
         if (!programs) return std::unexpected(programs.error());
         c.programs = std::move(*programs);
         std::size_t steps = 0;
         for (const auto& program : c.programs) steps += program.steps.size();
         for (const auto& step : c.programs.at(0).steps) c.exchange_count += step.as_exchange() != nullptr;
         return fmt::format("{} programs, {} steps, {} exchange steps per program", c.programs.size(), steps,
                            c.exchange_count);
       }},
      {"exchange plan regions and runs",
       [](Context& c) -> Result<std::string> {
         auto plans = ipu_runtime::layout_exchange_plan_regions(c.programs, c.exchange_count, {}, false);
         if (!plans) return std::unexpected(plans.error());
         c.exchange_plans = std::move(*plans);
         std::size_t rows = 0;
         std::size_t runs = 0;
         std::size_t paired = 0;
         uint32_t largest = 0;
         for (const auto& tile : c.exchange_plans) {
           rows += tile.rows.size();
           runs += tile.compute_runs.size();
           for (const auto& run : tile.compute_runs) paired += run.iterations;
           largest = std::max(largest, tile.end - ipu_runtime::static_plan_base);
         }
         return fmt::format("{} distinct plans, {} runs covering {} pairs, largest region {} bytes", rows, runs,
                            paired, largest);
       }},
      {"host layout and tile host plans",
       [](Context& c) -> Result<std::string> {
         if (auto bound = bind_graph(c); !bound) return std::unexpected(bound.error());

         auto layout = ipu_runtime::build_static_host_layout(c.graph);
         if (!layout) return std::unexpected(layout.error());
         auto phases = ipu_runtime::HostPhases::build(*layout);
         if (!phases) return std::unexpected(phases.error());
         c.host_phases = std::move(*phases);
         const auto topology = ipu_exchange::Topology::c600();
         for (uint16_t tile = 0; tile < c.programs.size(); ++tile) {
           auto plans = ipu_runtime::layout_tile_host_plans(tile, c.exchange_plans[tile].end, topology, *c.host_phases);
           if (!plans) return std::unexpected(plans.error());
           c.host_plans.push_back(std::move(*plans));
         }
         return fmt::format("{} host phases ({} inputs)", c.host_phases->count(), c.host_phases->input_count());
       }},
      {"control programs",
       [](Context& c) -> Result<std::string> {
         // Every tile's program at base 0, as the measuring pass generates it.
         const ipu_runtime::SymbolTable symbols = stand_in_symbols(c.programs);
         ipu_runtime::HostCode host;
         std::size_t words = 0;
         std::size_t largest = 0;
         for (std::size_t i = 0; i < c.programs.size(); ++i) {
           const ipu_runtime::TileHostPlans& plans = c.host_plans[i];
           const uint32_t inputs = c.host_phases->input_count();
           fill_host_phases(host.inputs, plans, 0, inputs);
           fill_host_phases(host.outputs, plans, inputs, c.host_phases->count() - inputs);
           host.run_state = plans.run_state;
           const auto& exchange = c.exchange_plans[i];
           auto program = ipu_runtime::static_codegen::emit(c.programs[i], symbols, exchange.addresses,
                                                            exchange.compute_runs, exchange.templates, host, nullptr, 0);
           if (!program) return std::unexpected(program.error());
           words += program->size() / 4;
           largest = std::max(largest, program->size() / 4);
         }
         return fmt::format("{} words in total, largest program {} words", words, largest);
       }},
      {"compile device kernels", compile_stage},
      {"package graph (lowers again)", package_stage},
  };
}

// What the program runs: plan, then package (which lowers).
std::vector<Stage> pipeline_stages() {
  return {
      {"plan MLP", plan_stage},
      {"compile device kernels", compile_stage},
      {"bind host data",
       [](Context& c) -> Result<std::string> {
         if (auto bound = bind_graph(c); !bound) return std::unexpected(bound.error());
         return fmt::format("{} host inputs", c.graph.host_inputs.size());
       }},
      {"package graph", package_stage},
  };
}

// Processor time of this process (user and system), less sensitive than wall time to other load.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peak_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  using clock = std::chrono::steady_clock;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (!mode.empty() && mode != "pipeline") {
    std::fprintf(stderr, "usage: packaging_bench [pipeline]\n");
    return 2;
  }
  Context context;
  double timed = 0;
  double timed_cpu = 0;
  for (const Stage& stage : mode == "pipeline" ? pipeline_stages() : stages()) {
    const double before = peak_megabytes();
    const double cpu_before = cpu_seconds();
    const auto start = clock::now();
    const auto summary = stage.run(context);
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    if (!summary) {
      std::fprintf(stderr, "%s: %s\n", stage.name, summary.error().debug_string().c_str());
      return 101;
    }
    const double after = peak_megabytes();
    // The kernels are compiled by the program before planning; they are not packaging.
    if (std::string_view(stage.name) != "compile device kernels" && std::string_view(stage.name) != "bind host data") {
      timed += seconds;
      timed_cpu += cpu;
    }
    std::printf("%-32s %.3f s (cpu %.3f s), peak memory %.1f MB (+%.1f MB): %s\n", stage.name, seconds, cpu, after,
                after - before, summary->c_str());
  }
  if (mode == "pipeline")
    std::printf("%-32s %.3f s (cpu %.3f s), peak memory %.1f MB\n", "plan and package", timed, timed_cpu,
                peak_megabytes());
  return 0;
}
