// Plans and lowers the program's default MLP (batch 512, width 2048, 8 layers, 1472 tiles, row block
// 13), then runs each packaging stage in turn and prints its wall time and the process's peak resident
// memory after it. A stage is one entry of `stages()`: it reads what earlier stages left in the
// context and stores its own result there.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu_compiler/lowering.hpp"
#include "ipu_compiler/mlp.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/error.hpp"
#include "lib/packaging/exchange_plans.hpp"

namespace {

using ipu_runtime::Result;

struct Context {
  ipu_compiler::BlockedMlpPlan plan;
  std::vector<ipu_compiler::LoweredTileProgram> programs;
  std::size_t exchange_count = 0;  // Exchange steps per program
  std::vector<ipu_runtime::TileExchangePlans> exchange_plans;
};

// A stage returns a one-line summary of what it made, or its error.
struct Stage {
  const char* name;
  std::function<Result<std::string>(Context&)> run;
};

std::vector<Stage> stages() {
  return {
      {"plan MLP",
       [](Context& c) -> Result<std::string> {
         const ipu_compiler::BlockedMlpConfig config{512,  2048, 8, 64, 64, 13, 1472, 0xA0000, 0xE8000,
                                                     ipu_compiler::GemmDataType::f32()};
         auto plan = ipu_compiler::plan_blocked_mlp(config);
         if (!plan) return std::unexpected(plan.error());
         c.plan = std::move(*plan);
         return fmt::format("{} phases", c.plan.schedule.phases.size());
       }},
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
  };
}

double peak_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
  using clock = std::chrono::steady_clock;
  Context context;
  for (const Stage& stage : stages()) {
    const double before = peak_megabytes();
    const auto start = clock::now();
    const auto summary = stage.run(context);
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    if (!summary) {
      std::fprintf(stderr, "%s: %s\n", stage.name, summary.error().debug_string().c_str());
      return 101;
    }
    const double after = peak_megabytes();
    std::printf("%-32s %.3f s, peak memory %.1f MB (+%.1f MB): %s\n", stage.name, seconds, after, after - before,
                summary->c_str());
  }
  return 0;
}
