#include "hestrel/outputs.hpp"

#include <cerrno>
#include <utility>

#include "hestrel/cycle_figures.hpp"
#include "hestrel/events.hpp"
#include "ipu_runtime/profiling.hpp"

namespace ipu_runtime::hestrel {

Result<ipu_package::OutputStream> create_output(const std::filesystem::path& path) {
  auto stream = ipu_package::OutputStream::create(path);
  if (!stream) return std::unexpected(Error::io("create " + path.string(), stream.error().os_code().value_or(EIO)));
  return std::move(*stream);
}

Result<uint64_t> write_memory_profile(const std::filesystem::path& path, const ExecutableGraph& graph) {
  return write_allocator_memory_profile(graph, [&path] { return create_output(path); });
}

Result<void> write_cycle_profile(const Environment& env, const std::filesystem::path& path,
                                 const ProfileLayout& layout, std::span<const uint8_t> output, const Shape& shape) {
  const uint64_t clock_hz = IPU_TRY(read_clock_hz(env));
  const ipu_package::ProfileReport report = IPU_TRY(layout.decode(output, clock_hz));
  const CycleFigures figures = cycle_figures(report, clock_hz, shape);
  ipu_package::OutputStream file = IPU_TRY(create_output(path));
  IPU_TRY(report.write(std::move(file)));
  log_cycle_profile_written(path, figures);
  return {};
}

Result<void> write_package(const std::filesystem::path& path, const ipu_package::Application& application) {
  ipu_package::OutputStream output = IPU_TRY(create_output(path));
  IPU_TRY(application.write(std::move(output)));
  return {};
}

}  // namespace ipu_runtime::hestrel
