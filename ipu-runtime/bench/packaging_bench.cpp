// Plans the program's default MLP (batch 512, width 2048, 8 layers, 1472 tiles, row block 13), compiles
// the device kernels and binds the host data as the program does, then packages the graph and prints
// the wall and processor time of each step and the process's peak resident memory after it.
//
// `packaging_bench` times every step of the packaging pipeline on its own, as the pipeline runs them.
// `packaging_bench pipeline` runs only what the program runs, packaging as one step, so that the peak
// memory is the pipeline's own.

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipu_compiler/mlp.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/executable_graph.hpp"
#include "ipu_runtime/packaging.hpp"
#include "lib/packaging/packager.hpp"
#include "mlp_kernels.hpp"
#include "support/mlp_graph.hpp"

namespace {

// Processor time of this process (user and system), less sensitive than wall time to other load.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peak_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Times consecutive steps: each line covers the time since the previous one.
class StepClock {
 public:
  StepClock() { restart(); }

  // Prints the step's line; steps that are not packaging (`counted` false) stay out of the total.
  void lap(std::string_view name, std::string_view summary = {}, bool counted = true) {
    const double seconds = std::chrono::duration<double>(clock::now() - wall_).count();
    const double cpu = cpu_seconds() - cpu_;
    const double peak = peak_megabytes();
    if (counted) {
      total_ += seconds;
      total_cpu_ += cpu;
    }
    fmt::print("{:<32} {:.3f} s (cpu {:.3f} s), peak memory {:.1f} MB (+{:.1f} MB){}{}\n", name, seconds, cpu, peak,
               peak - peak_, summary.empty() ? "" : ": ", summary);
    peak_ = peak;
    restart();
  }

  void total(std::string_view name) const {
    fmt::print("{:<32} {:.3f} s (cpu {:.3f} s), peak memory {:.1f} MB\n", name, total_, total_cpu_, peak_megabytes());
  }

 private:
  using clock = std::chrono::steady_clock;
  void restart() {
    wall_ = clock::now();
    cpu_ = cpu_seconds();
  }

  clock::time_point wall_;
  double cpu_ = 0;
  double peak_ = peak_megabytes();
  double total_ = 0;
  double total_cpu_ = 0;
};

std::string package_summary(const ipu_package::Application& app) {
  std::size_t segments = 0;
  std::size_t blob_bytes = 0;
  for (const auto& tile : app.tiles) segments += tile.segments.size();
  for (const auto& blob : app.blobs()) blob_bytes += blob.bytes.size();
  return fmt::format("{} tiles, {} segments, {} blobs of {} bytes", app.tiles.size(), segments, app.blobs().size(),
                     blob_bytes);
}

int failed(std::string_view step, const ipu_runtime::Error& error) {
  fmt::print(stderr, "{}: {}\n", step, error.debug_string());
  return 101;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (!mode.empty() && mode != "pipeline") {
    std::fprintf(stderr, "usage: packaging_bench [pipeline]\n");
    return 2;
  }
  const bool every_step = mode.empty();
  StepClock clock;

  auto plan = ipu_compiler::plan_blocked_mlp(ipu_runtime::testing::default_mlp_config());
  if (!plan) return failed("plan MLP", plan.error());
  clock.lap("plan MLP", fmt::format("{} phases", plan->schedule.phases.size()));
  // The kernels are compiled and the host data bound by the program before packaging; they are not
  // packaging.
  auto objects = hestrel_bench::compile_mlp_kernels(*plan);
  if (!objects) return failed("compile device kernels", objects.error());
  clock.lap("compile device kernels", fmt::format("{} objects", objects->size()), false);
  auto graph = ipu_runtime::testing::mlp_graph(std::move(*plan), ipu_runtime::testing::default_mlp_config());
  if (!graph) return failed("bind host data", graph.error());
  clock.lap("bind host data", fmt::format("{} host inputs", graph->host_inputs.size()), false);

  if (every_step) {
    auto packager =
        std::make_unique<ipu_runtime::Packager>(ipu_runtime::PackagingInput{.graph = *graph, .objects = *objects},
                                                [&](std::string_view step) { clock.lap(step); });
    const auto app = packager->run();
    if (!app) return failed("package graph", app.error());
    // What the pipeline built on the way goes when it returns.
    packager.reset();
    clock.lap("release", package_summary(*app));
  } else {
    const auto app = ipu_runtime::package_graph(*graph, *objects);
    if (!app) return failed("package graph", app.error());
    clock.lap("package graph", package_summary(*app));
  }
  clock.total("plan and package");
  return 0;
}
