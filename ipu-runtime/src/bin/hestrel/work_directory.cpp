#include "hestrel/work_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ipu_runtime::hestrel {

std::filesystem::path work_directory_path(const std::optional<std::string>& tmpdir, int process_id) {
  const std::filesystem::path base = tmpdir ? std::filesystem::path(*tmpdir) : default_temporary_directory;
  return base / ("tolvane-mlp-" + std::to_string(process_id));
}

Result<MadeDirectories> create_work_directory(const std::filesystem::path& path) {
  MadeDirectories made;
  // A creation that ends early, by an error or by memory running out, takes back what it made: a
  // refused run leaves nothing behind.
  struct TakeBack {
    const MadeDirectories& made;
    bool keep = false;
    ~TakeBack() {
      if (!keep) remove_made_directories(made);
    }
  } take_back{made};
  const std::filesystem::path parent = path.parent_path();
  const auto parent_failure = [&](int code) {
    return std::unexpected(Error::io("create directory " + parent.string(), code));
  };
  // Each directory is recorded before it is made, so that one made is always taken back.
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : parent) {
    prefix /= part;
    made.push_back(prefix);
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int error = errno;
    made.pop_back();
    // Already there: it must be a directory, or one that a link leads to.
    struct stat status {};
    if (error != EEXIST) return parent_failure(error);
    if (::stat(prefix.c_str(), &status) != 0) return parent_failure(errno);
    if (!S_ISDIR(status.st_mode)) return parent_failure(ENOTDIR);
  }
  // mkdir does not follow a link at the path and fails on anything there, so the directory we use is
  // always the one we made.
  made.push_back(path);
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int error = errno;
    made.pop_back();
    return std::unexpected(Error::io("create work directory " + path.string(), error));
  }
  take_back.keep = true;
  return made;
}

void remove_made_directories(const MadeDirectories& made) noexcept {
  for (auto directory = made.rbegin(); directory != made.rend(); ++directory)
    if (::rmdir(directory->c_str()) != 0) return;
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
