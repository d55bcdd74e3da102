/*
 * Resolves and opens the run's outputs before any work, then fills them. open_outputs checks every
 * output path against the protected files and opens each one in order. replaced_files pairs each
 * replacing output with what its name leads to, for the later work-directory check. Each writer
 * fills its file through a stream and commits only after it succeeded.
 */
#include "hestrel/outputs.hpp"

#include <optional>
#include <utility>

#include "hestrel/cycle_figures.hpp"
#include "hestrel/events.hpp"
#include "ipu_runtime/profiling.hpp"

namespace ipu_runtime::hestrel {

namespace {

// `write` fills the file through a stream; the file takes the path's name only after it succeeded.
template <class Write>
Result<void> write_output(OutputFile& file, Write&& write) {
  // An error from opening the stream or from the writer returns before commit, so nothing takes
  // the path's name.
  IPU_TRY(write(IPU_TRY(file.stream())));
  return file.commit();
}

}  // namespace

StepResult<Outputs> open_outputs(const Settings& settings, std::span<const int> caller_descriptors) {
  // Failures to identify the protected files are reported under the same step as the refusals.
  std::vector<NamedFile> taken = IPU_TRY(step(checking_output_paths, [&]() -> Result<std::vector<NamedFile>> {
    return protected_files(settings.inputs);
  }));
  std::vector<ResolvedOutput> resolved =
      IPU_TRY(resolve_outputs(written_outputs(settings), std::move(taken), caller_descriptors));
  // In the order of written_outputs, each one that is written.
  auto next = resolved.begin();
  // An absent path consumes no resolved entry: with no memory profile, the first entry goes to the
  // cycle profile. So the three calls below must follow written_outputs' order.
  const auto open_next = [&](const std::optional<std::filesystem::path>& path)
      -> StepResult<std::optional<OutputFile>> {
    if (!path) return std::nullopt;
    ResolvedOutput& output = *next++;
    // The resolved entry is moved into its OutputFile, so each entry is used once.
    return IPU_TRY(step(writing(output.output.name, output.output.path),
                        [&] { return OutputFile::open(std::move(output)); }));
  };
  std::optional<OutputFile> memory_profile = IPU_TRY(open_next(settings.memory_profile_output));
  std::optional<OutputFile> cycle_profile = IPU_TRY(open_next(cycle_profile_output(settings)));
  std::optional<OutputFile> package = IPU_TRY(open_next(settings.package_output));
  return Outputs{std::move(memory_profile), std::move(cycle_profile), std::move(package)};
}

std::vector<NamedFile> replaced_files(const Outputs& outputs) {
  std::vector<NamedFile> replaced;
  const std::pair<const char*, const std::optional<OutputFile>*> named[] = {
      {"IPU_MEMORY_PROFILE_OUTPUT", &outputs.memory_profile},
      {"IPU_PROFILE_OUTPUT", &outputs.cycle_profile},
      {"IPU_MLP_PACKAGE", &outputs.package}};
  // An output that is absent, or whose replaced_file() gives nothing, adds no entry.
  for (const auto& [variable, file] : named)
    if (*file)
      if (std::optional<FileIdentity> identity = (*file)->replaced_file()) replaced.push_back({variable, *identity});
  return replaced;
}

Result<uint64_t> write_memory_profile(OutputFile& file, const ExecutableGraph& graph) {
  // Stays false when the profile writer succeeds without ever asking for the stream, which is
  // refused below rather than committed.
  bool opened = false;
  const uint64_t tiles =
      IPU_TRY(write_allocator_memory_profile(graph, [&]() -> Result<ipu_package::OutputStream> {
        opened = true;
        return file.stream();
      }));
  if (!opened) return fail("the memory profile writer opened no file");
  IPU_TRY(file.commit());
  return tiles;
}

StepResult<void> write_cycle_profile(const Environment& env, OutputFile& file, const ProfileLayout& layout,
                                     std::span<const uint8_t> output, const Shape& shape) {
  // Reading the clock and decoding can fail before anything is written into the file.
  const uint64_t clock_hz = IPU_TRY(step("reading IPU_CLOCK_HZ", [&] { return read_clock_hz(env); }));
  const ipu_package::ProfileReport report =
      IPU_TRY(step("decoding the cycle profile", [&] { return layout.decode(output, clock_hz); }));
  const CycleFigures figures = cycle_figures(report, clock_hz, shape);
  IPU_TRY(step(writing("IPU_PROFILE_OUTPUT", file.path()), [&] {
    return write_output(file, [&](ipu_package::OutputStream stream) { return report.write(std::move(stream)); });
  }));
  // Logged only after the write succeeded, with figures taken from the decoded report.
  log_cycle_profile_written(file.path(), figures);
  return {};
}

Result<void> write_package(OutputFile& file, const ipu_package::Application& application) {
  return write_output(file, [&](ipu_package::OutputStream stream) { return application.write(std::move(stream)); });
}

}  // namespace ipu_runtime::hestrel
