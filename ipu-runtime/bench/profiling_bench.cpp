// Plans the program's default MLP (batch 512, width 2048, 8 layers, 1472 tiles, row block 13) and
// either writes its allocator memory profile ("memory": a tile at a time as the program does, then
// built whole and written, the two files compared), or lowers it and builds every
// tile's profile steps at one granularity ("steps graph|phase|step"), keeping them all as profiled
// packaging does, or packages it with profiling at one granularity ("package graph|phase|step", the
// device kernels compiled with the stand-in SDK first, as the program does). Prints the wall time of
// each step and the process's peak resident memory; run one mode per process so that the peak
// belongs to it.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_elf/toolchain.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_package/output_stream.hpp"
#include "ipu_runtime/profiling.hpp"
#include "lib/profiling/profile_steps.hpp"
#include "mlp_kernels.hpp"
#include "support/mlp_graph.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// CPU time of the process, which the machine's other load disturbs less than the wall time: in
// user space and in the kernel (for the memory profile, mostly copying the file into the page cache).
struct CpuTime {
  double user = 0;
  double system = 0;

  static CpuTime now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return CpuTime{seconds(usage.ru_utime), seconds(usage.ru_stime)};
  }
  CpuTime operator-(const CpuTime& earlier) const { return CpuTime{user - earlier.user, system - earlier.system}; }
};

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int usage() {
  std::fputs("usage: profiling_bench memory | steps graph|phase|step | package graph|phase|step\n", stderr);
  return 2;
}

// Size of the file at `path`, or -1.
long file_size(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? -1 : static_cast<long>(size);
}

bool same_bytes(const std::string& a, const std::string& b) {
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(first), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(second), std::istreambuf_iterator<char>());
}

// First as the program writes it, a tile at a time (its time and the peak so far), then built whole
// and written; the two files must hold the same bytes.
int memory(const ipu_runtime::ExecutableGraph& graph, clock_type::time_point start, clock_type::time_point planned) {
  const std::string base = "/tmp/hestrel-memory-profile-bench-" + std::to_string(getpid());
  const std::string streamed_path = base + "-streamed.capnp", whole_path = base + "-whole.capnp";
  const auto open = [](const std::string& path) {
    return [&path]() -> ipu_runtime::Result<ipu_package::OutputStream> {
      auto stream = ipu_package::OutputStream::create(path);
      if (!stream) return ipu_runtime::fail("cannot create " + path);
      return std::move(*stream);
    };
  };
  const CpuTime cpu_start = CpuTime::now();
  const auto streamed = ipu_runtime::write_allocator_memory_profile(graph, open(streamed_path));
  const auto streamed_done = clock_type::now();
  const CpuTime streamed_cpu = CpuTime::now() - cpu_start;
  const double streamed_peak = peak_mb();
  if (!streamed) {
    std::fprintf(stderr, "%s\n", streamed.error().debug_string().c_str());
    return 101;
  }

  const CpuTime cpu_whole = CpuTime::now();
  const auto profile = ipu_runtime::allocator_memory_profile(graph);
  const auto built = clock_type::now();
  if (!profile) {
    std::fprintf(stderr, "%s\n", profile.error().debug_string().c_str());
    return 101;
  }
  auto stream = open(whole_path)();
  if (!stream) {
    std::fprintf(stderr, "%s\n", stream.error().debug_string().c_str());
    return 101;
  }
  const auto written = profile->write(std::move(*stream));
  const auto done = clock_type::now();
  const CpuTime whole_cpu = CpuTime::now() - cpu_whole;
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().debug_string().c_str());
    return 101;
  }
  const long bytes = file_size(streamed_path);
  const bool same = bytes == file_size(whole_path) && same_bytes(streamed_path, whole_path);
  std::remove(streamed_path.c_str());
  std::remove(whole_path.c_str());

  std::size_t regions = 0;
  for (const auto& tile : profile->tiles) regions += tile.regions.size();
  std::printf("memory profile: tiles %zu, regions %zu, file %ld bytes, streamed and whole %s\n", profile->tiles.size(),
              regions, bytes, same ? "equal" : "DIFFERENT");
  std::printf("plan %.3f s, write_allocator_memory_profile %.3f s (CPU user %.3f s, system %.3f s; peak memory "
              "%.1f MB), allocator_memory_profile %.3f s, write %.3f s (CPU user %.3f s, system %.3f s), peak memory "
              "%.1f MB\n",
              seconds(start, planned), seconds(planned, streamed_done), streamed_cpu.user, streamed_cpu.system,
              streamed_peak, seconds(streamed_done, built), seconds(built, done), whole_cpu.user, whole_cpu.system,
              peak_mb());
  return same ? 0 : 1;
}

int steps(const ipu_runtime::ExecutableGraph& graph, ipu_runtime::ProfileGranularity granularity,
          clock_type::time_point start, clock_type::time_point planned) {
  const auto programs = graph.schedule.lower_tile_programs(ipu_exchange::Topology::c600());
  if (!programs) {
    std::fprintf(stderr, "%s\n", programs.error().debug_string().c_str());
    return 101;
  }
  const auto lowered = clock_type::now();
  const ipu_runtime::ProfileScheduleIndex index(graph.schedule);
  const auto indexed = clock_type::now();
  std::vector<ipu_runtime::ProfileSteps> all_steps;
  std::vector<std::vector<ipu_runtime::ProfileBoundary>> all_boundaries;
  all_steps.reserve(programs->size());
  all_boundaries.reserve(programs->size());
  for (const auto& program : *programs) {
    auto [tile_steps, boundaries] = ipu_runtime::profile_steps(index, program, granularity);
    all_steps.push_back(std::move(tile_steps));
    all_boundaries.push_back(std::move(boundaries));
  }
  const auto built = clock_type::now();
  const double peak = peak_mb();

  // Counting the entries reads every step's record, so it comes after the peak is taken.
  std::size_t lowered_steps = 0, profile_steps = 0, metadata = 0;
  for (const auto& program : *programs) lowered_steps += program.steps.size();
  for (const auto& tile_steps : all_steps) {
    profile_steps += tile_steps.size();
    for (const auto& step : tile_steps) metadata += step.metadata.size();
  }
  std::printf("profile steps (%.*s): tiles %zu, lowered steps %zu, profile steps %zu, metadata entries %zu\n",
              static_cast<int>(granularity.name().size()), granularity.name().data(), programs->size(), lowered_steps,
              profile_steps, metadata);
  std::printf("plan %.3f s, lower %.3f s, index %.3f s, profile_steps %.3f s, peak memory %.1f MB\n",
              seconds(start, planned), seconds(planned, lowered), seconds(lowered, indexed), seconds(indexed, built),
              peak);
  return 0;
}

// The kernels, or nothing after the failure is reported.
std::optional<std::vector<std::vector<uint8_t>>> compile_kernels(const ipu_compiler::BlockedMlpPlan& plan) {
  auto objects = hestrel_bench::compile_mlp_kernels(plan);
  if (!objects) {
    std::fprintf(stderr, "%s\n", objects.error().debug_string().c_str());
    return std::nullopt;
  }
  return std::move(*objects);
}

int package(const ipu_runtime::ExecutableGraph& graph, std::span<const std::vector<uint8_t>> objects,
            ipu_runtime::ProfileGranularity granularity, double plan_seconds, double compile_seconds) {
  const auto compiled = clock_type::now();
  const auto packaged = ipu_runtime::package_graph_profiled_with(graph, objects, granularity);
  const auto done = clock_type::now();
  if (!packaged) {
    std::fprintf(stderr, "%s\n", packaged.error().debug_string().c_str());
    return 101;
  }
  const auto& [application, layout] = *packaged;
  const double peak = peak_mb();
  // Counting the entries reads every step's record, so it comes after the peak is taken.
  std::size_t steps = 0, metadata = 0;
  for (const auto& tile : layout.tiles) {
    steps += tile.steps.size();
    for (const auto& step : tile.steps) metadata += step.metadata.size();
  }
  uint64_t profile_bytes = 0;
  for (const auto& binding : application.outputs)
    if (binding.name == "runtime-profile")
      for (const auto& slice : binding.slices) profile_bytes += slice.size;
  std::printf("profiled package (%.*s): tiles %zu, blobs %zu, profile steps %zu, metadata entries %zu, "
              "sample bytes %llu, output offset %zu\n",
              static_cast<int>(granularity.name().size()), granularity.name().data(), application.tiles.size(),
              application.blobs().size(), steps, metadata, static_cast<unsigned long long>(profile_bytes),
              layout.output_offset);
  std::printf("plan %.3f s, compile kernels %.3f s, package_graph_profiled_with %.3f s, peak memory %.1f MB\n",
              plan_seconds, compile_seconds, seconds(compiled, done), peak);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  std::optional<ipu_runtime::ProfileGranularity> granularity;
  if ((mode == "steps" || mode == "package") && argc > 2) {
    const std::string_view name = argv[2];
    if (name == "graph")
      granularity = ipu_runtime::ProfileGranularity::Graph;
    else if (name == "phase")
      granularity = ipu_runtime::ProfileGranularity::Phase;
    else if (name == "step")
      granularity = ipu_runtime::ProfileGranularity::Step;
    else
      return usage();
  } else if (mode != "memory") {
    return usage();
  }

  const auto config = ipu_runtime::testing::default_mlp_config();
  const auto start = clock_type::now();
  auto plan = ipu_compiler::plan_blocked_mlp(config);
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().debug_string().c_str());
    return 101;
  }
  // The kernels are compiled for the plan's row counts, before the plan moves into the graph.
  std::optional<std::vector<std::vector<uint8_t>>> objects;
  const auto before_compile = clock_type::now();
  if (mode == "package" && !(objects = compile_kernels(*plan))) return 101;
  const auto compiled = clock_type::now();
  auto graph = ipu_runtime::testing::mlp_graph(std::move(*plan), config);
  if (!graph) {
    std::fprintf(stderr, "%s\n", graph.error().debug_string().c_str());
    return 101;
  }
  const auto planned = clock_type::now() - (compiled - before_compile);
  if (mode == "package")
    return package(*graph, *objects, *granularity, seconds(start, planned), seconds(before_compile, compiled));
  return granularity ? steps(*graph, *granularity, start, planned) : memory(*graph, start, planned);
}
