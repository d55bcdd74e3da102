/*
 * Drives one run from settings to verdict: it reads the settings, opens the outputs, makes the
 * work directory and checks the outputs against it, compiles the kernels, plans the MLP, builds
 * the graph and packages it, and then, unless only a package is wanted, runs it on the device and
 * checks what comes back. Each stage runs inside a step, so a failure says where it happened, and
 * IPU_TRY returns the first failure as it stands. The graph's lifetime depends on the flag that
 * keep_results_until_exit sets. exit_status turns the result into a status and one line on
 * standard error.
 */
#include "hestrel/program.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hestrel/events.hpp"
#include "hestrel/host_data.hpp"
#include "hestrel/kernels.hpp"
#include "hestrel/output_paths.hpp"
#include "hestrel/outputs.hpp"
#include "hestrel/work_directory.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_runtime/executable_graph.hpp"
#include "ipu_runtime/host_run.hpp"
#include "ipu_runtime/packaging.hpp"
#include "ipu_runtime/profiling.hpp"
#include "ipu_runtime/reference.hpp"

namespace ipu_runtime::hestrel {

// Only batch, width, layers and the row block come from the shape; every other field is a fixed
// setting, and the data is always f32.
ipu_compiler::BlockedMlpConfig mlp_config(const Shape& shape) {
  return ipu_compiler::BlockedMlpConfig{
      .batch = shape.batch,
      .width = shape.width,
      .layers = shape.layers,
      .block_dimension = block_dimension,
      .inner_block_dimension = inner_block_dimension,
      .row_block_dimension = shape.row_block_dimension,
      .tile_count = tile_count,
      .data_base = data_base,
      .data_limit = data_limit,
      .data_type = ipu_compiler::GemmDataType::f32(),
  };
}

Result<ipu_compiler::BlockedMlpPlan> plan_mlp(const Shape& shape) {
  return IPU_TRY(ipu_compiler::plan_blocked_mlp(mlp_config(shape)));
}

namespace {

// duration_cast truncates, so 1.9 ms elapsed reports as 1.
uint64_t milliseconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Set only by keep_results_until_exit and read only when a graph is retired.
bool keep_until_exit = false;
// A plain pointer, so that at exit the graph is still reachable: kept, not lost.
const ExecutableGraph* kept_graph = nullptr;

// Frees the graph at the end of the run, or keeps it to the end of the process.
struct RetireGraph {
  void operator()(const ExecutableGraph* graph) const {
    // kept_graph holds one pointer, so only the first graph retired after the flag is set is kept;
    // any later one is deleted.
    if (keep_until_exit && kept_graph == nullptr)
      kept_graph = graph;
    else
      delete graph;
  }
};

// Creates the work directory, then refuses an output whose name leads to it or to a directory above
// it. Only now can a directory that the run made, or that a link or a bind mount leads to, be told
// from the outputs; a refused run leaves nothing of what it made behind.
StepResult<WorkDirectory> make_work_directory(const Settings& settings, const Outputs& outputs,
                                              std::span<const int> caller_descriptors) {
  WorkDirectory work = IPU_TRY(step("creating the work directory " + quote_path(settings.work_directory), [&] {
    return WorkDirectory::create(settings.work_directory, caller_descriptors);
  }));
  auto checked =
      step(checking_output_paths, [&] { return check_work_directory(replaced_files(outputs), work.descriptor()); });
  // take_back undoes what create made, so a refused run leaves no directory of its own behind.
  if (!checked) {
    work.take_back();
    return std::unexpected(std::move(checked).error());
  }
  return work;
}

}  // namespace

void keep_results_until_exit() { keep_until_exit = true; }

StepResult<void> run(const Environment& env, int process_id, std::span<const int> caller_descriptors) {
  return run(env, process_id, caller_descriptors, ipu_driver::linux_platform());
}

StepResult<void> run(const Environment& env, int process_id, std::span<const int> caller_descriptors,
                     ipu_driver::Platform& platform) {
  Settings settings = IPU_TRY(read_settings(env, process_id));
  // The outputs are opened before the work directory exists, because make_work_directory checks
  // them against it.
  Outputs outputs = IPU_TRY(open_outputs(settings, caller_descriptors));
  const std::filesystem::path& work = settings.work_directory;
  WorkDirectory work_directory = IPU_TRY(make_work_directory(settings, outputs, caller_descriptors));

  const ipu_elf::Toolchain toolchain = ipu_elf::Toolchain::from_sdk(std::move(settings.sdk_root));
  KernelArtifacts kernels;
  kernels.runtime = IPU_TRY(compile_kernel(toolchain, runtime_kernel, work));
  kernels.gelu = IPU_TRY(compile_kernel(toolchain, gelu_kernel, work));

  const auto compile_start = std::chrono::steady_clock::now();
  ipu_compiler::BlockedMlpPlan plan = IPU_TRY(step("planning the MLP", [&] { return plan_mlp(settings.shape); }));
  // The output check reads the output blocks after the schedule has moved into the graph.
  const std::vector<ipu_compiler::BlockPlacement> output_placements = plan.output;
  const std::vector<std::string> gemm_defines =
      IPU_TRY(step(compiling(gemm_kernel), [&] { return gemm_definitions(output_placements); }));
  kernels.gemm = IPU_TRY(compile_kernel(toolchain, gemm_kernel, work, gemm_defines));

  HostData host = IPU_TRY(step("building the host data", [&] { return build_host_data(plan, settings.shape); }));
  // Only the bindings move into the graph; the input image stays here for a device run.
  HostBindings& bindings = host;
  // RetireGraph decides at return whether the graph is deleted or kept until the process exits.
  const std::unique_ptr<const ExecutableGraph, RetireGraph> graph_holder(
      new ExecutableGraph(executable_graph(std::move(plan), std::move(bindings))));
  const ExecutableGraph& graph = *graph_holder;

  if (outputs.memory_profile) {
    OutputFile& file = *outputs.memory_profile;
    const uint64_t tiles = IPU_TRY(step(writing("IPU_MEMORY_PROFILE_OUTPUT", file.path()),
                                        [&] { return write_memory_profile(file, graph); }));
    log_memory_profile_written(file.path(), tiles);
  }
  const std::vector<std::vector<uint8_t>> objects = IPU_TRY(read_kernel_objects(kernels));

  ipu_package::Application application;
  std::optional<ProfileLayout> profile_layout;
  // profile_layout is set only on this branch, so the cycle profile further down is written only
  // when both that output and this layout exist.
  if (settings.profile_output) {
    const ProfileGranularity granularity =
        IPU_TRY(step("reading the profile granularity", [] { return ProfileGranularity::from_environment(); }));
    auto [profiled, layout] = IPU_TRY(packaging_step(
        "packaging with cycle profiling", [&] { return package_graph_profiled_with(graph, objects, granularity); }));
    application = std::move(profiled);
    profile_layout = std::move(layout);
    log_cycle_profiling_enabled(granularity.name());
  } else {
    application = IPU_TRY(packaging_step("packaging", [&] { return package_graph(graph, objects); }));
  }
  log_packaged(settings.shape, graph.schedule.phases.size(), milliseconds_since(compile_start),
               host.input_image.size());

  if (outputs.package) {
    OutputFile& file = *outputs.package;
    IPU_TRY(step(writing("IPU_MLP_PACKAGE", file.path()), [&] { return write_package(file, application); }));
  }
  // A package-only run stops here, before the input image is built or the device is touched, and
  // removes the work directory first.
  if (settings.package_only) {
    work_directory.remove();
    return {};
  }

  // Built here, where a run needs it, and outside the run's time.
  const std::vector<uint8_t> input_image =
      IPU_TRY(step("building the host input image", [&] { return host.input_image.build(); }));
  // Started after the input image is built, so the logged run time leaves that build out.
  const auto run_start = std::chrono::steady_clock::now();
  const HostRunOptions options =
      IPU_TRY(step("reading the run options", [] { return HostRunOptions::from_environment(); }));
  const std::vector<uint8_t> output = IPU_TRY(step("running on device " + quote_path(settings.device), [&] {
    return run_host_with_options(platform, application, settings.bootloader, settings.configuration, settings.device,
                                 input_image, options);
  }));
  IPU_TRY(step("checking the output", [&] {
    return verify_output(settings.shape.batch, settings.shape.width, settings.shape.layers, output, output_placements);
  }));
  if (outputs.cycle_profile && profile_layout)
    IPU_TRY(write_cycle_profile(env, *outputs.cycle_profile, *profile_layout, output, settings.shape));
  log_passed(settings.shape, milliseconds_since(run_start), output.size());
  work_directory.remove();
  return {};
}

// A step failure carries where it happened and the detail, printed as "Error: where: detail".
int exit_status(const StepResult<void>& result) {
  if (result) return exit_success;
  const Failure& failure = result.error();
  std::fprintf(stderr, "Error: %s: %s\n", failure.where().c_str(), failure.detail().c_str());
  return exit_failure;
}

// Used for a failure that carries no step; its debug string is the whole line.
int exit_status(const Result<void>& result) {
  if (result) return exit_success;
  std::fprintf(stderr, "Error: %s\n", result.error().debug_string().c_str());
  return exit_failure;
}

}  // namespace ipu_runtime::hestrel
