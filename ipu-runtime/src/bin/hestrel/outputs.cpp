#include "hestrel/outputs.hpp"

#include <optional>
#include <utility>

#include "hestrel/cycle_figures.hpp"
#include "hestrel/events.hpp"
#include "ipu_runtime/profiling.hpp"

namespace ipu_runtime::hestrel {

namespace {

// `write` fills the new file through a stream; the file takes the path's name only after it succeeded.
template <class Write>
Result<void> write_output(const std::filesystem::path& path, Write&& write) {
  OutputFile file = IPU_TRY(create_output(path));
  IPU_TRY(write(IPU_TRY(file.stream())));
  return file.commit();
}

}  // namespace

Result<uint64_t> write_memory_profile(const std::filesystem::path& path, const ExecutableGraph& graph) {
  // The writer opens its stream only once the profile is built.
  std::optional<OutputFile> file;
  const uint64_t tiles =
      IPU_TRY(write_allocator_memory_profile(graph, [&]() -> Result<ipu_package::OutputStream> {
        file.emplace(IPU_TRY(create_output(path)));
        return file->stream();
      }));
  if (!file) return fail("the memory profile writer opened no file");
  IPU_TRY(file->commit());
  return tiles;
}

StepResult<void> write_cycle_profile(const Environment& env, const std::filesystem::path& path,
                                     const ProfileLayout& layout, std::span<const uint8_t> output, const Shape& shape) {
  const uint64_t clock_hz = IPU_TRY(step("reading IPU_CLOCK_HZ", read_clock_hz(env)));
  const ipu_package::ProfileReport report = IPU_TRY(step("decoding the cycle profile", layout.decode(output, clock_hz)));
  const CycleFigures figures = cycle_figures(report, clock_hz, shape);
  IPU_TRY(step("writing IPU_PROFILE_OUTPUT " + quote_path(path), write_output(path, [&](ipu_package::OutputStream stream) {
                 return report.write(std::move(stream));
               })));
  log_cycle_profile_written(path, figures);
  return {};
}

Result<void> write_package(const std::filesystem::path& path, const ipu_package::Application& application) {
  return write_output(path, [&](ipu_package::OutputStream stream) { return application.write(std::move(stream)); });
}

}  // namespace ipu_runtime::hestrel
