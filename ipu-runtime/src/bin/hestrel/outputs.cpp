#include "hestrel/outputs.hpp"

#include <cerrno>
#include <utility>

#include "ipu_runtime/profiling.hpp"

namespace ipu_runtime::hestrel {

Result<ipu_package::OutputStream> create_output(const std::filesystem::path& path) {
  auto stream = ipu_package::OutputStream::create(path);
  if (!stream) return std::unexpected(Error::io("create " + path.string(), stream.error().os_code().value_or(EIO)));
  return std::move(*stream);
}

Result<uint64_t> write_memory_profile(const std::filesystem::path& path, const ExecutableGraph& graph) {
  const ipu_package::MemoryProfile profile = IPU_TRY(allocator_memory_profile(graph));
  ipu_package::OutputStream output = IPU_TRY(create_output(path));
  IPU_TRY(profile.write(std::move(output)));
  return profile.tiles.size();
}

Result<void> write_package(const std::filesystem::path& path, const ipu_package::Application& application) {
  ipu_package::OutputStream output = IPU_TRY(create_output(path));
  IPU_TRY(application.write(std::move(output)));
  return {};
}

}  // namespace ipu_runtime::hestrel
