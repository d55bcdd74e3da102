#include "hestrel/work_directory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace ipu_runtime::hestrel {

std::filesystem::path work_directory_path(const std::optional<std::string>& tmpdir, int process_id) {
  const std::filesystem::path base = tmpdir ? std::filesystem::path(*tmpdir) : default_temporary_directory;
  return base / ("tolvane-mlp-" + std::to_string(process_id));
}

Result<void> create_work_directory(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(Error::io("create directory " + parent.string(), ec.value()));
  }
  // mkdir does not follow a link at the path and fails on anything there, so the directory we use is
  // always the one we made.
  if (::mkdir(path.c_str(), 0700) != 0)
    return std::unexpected(Error::io("create work directory " + path.string(), errno));
  return {};
}

void remove_work_directory(const std::filesystem::path& path) noexcept {
  // Even the non-throwing form may run out of memory; a removal that fails is ignored all the same.
  try {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  } catch (...) {
  }
}

}  // namespace ipu_runtime::hestrel
