#include "hestrel/output_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace ipu_runtime::hestrel {

namespace {

std::filesystem::path normal_absolute(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

FileIdentity identity_of(const struct stat& status) { return FileIdentity{status.st_dev, status.st_ino, {}}; }

// `directory` and every directory above it, up to the root, as the kernel walks "..": through links
// and out of bind mounts as a path below them would go. Empty when `directory` cannot be opened.
std::vector<FileIdentity> directory_and_above(const std::filesystem::path& directory) {
  std::vector<FileIdentity> chain;
  int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat status {};
  while (fd >= 0 && ::fstat(fd, &status) == 0) {
    const FileIdentity identity = identity_of(status);
    if (!chain.empty() && chain.back() == identity) break;  // the root is its own parent
    chain.push_back(identity);
    const int parent = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
  }
  if (fd >= 0) ::close(fd);
  return chain;
}

}  // namespace

FileIdentity file_identity(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return identity_of(status);
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
  if (::stat(directory.c_str(), &status) == 0)
    return FileIdentity{status.st_dev, status.st_ino, path.filename().string()};
  return FileIdentity{0, 0, normal_absolute(path).string()};
}

std::vector<NamedFile> named_files(std::span<const NamedPath> paths) {
  std::vector<NamedFile> files;
  for (const NamedPath& path : paths) files.push_back({path.name, file_identity(path.path)});
  return files;
}

std::optional<NamedFile> stream_file(std::string name, int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || S_ISCHR(status.st_mode)) return std::nullopt;
  return NamedFile{std::move(name), identity_of(status)};
}

std::vector<NamedFile> standard_streams() {
  std::vector<NamedFile> streams;
  for (std::optional<NamedFile> stream :
       {stream_file("the standard output", STDOUT_FILENO), stream_file("the standard error", STDERR_FILENO)})
    if (stream) streams.push_back(*std::move(stream));
  return streams;
}

Result<void> check_output_paths(std::span<const NamedPath> outputs, std::span<const NamedFile> taken) {
  std::vector<FileIdentity> output_identities;
  for (const NamedPath& output : outputs) {
    const FileIdentity identity = file_identity(output.path);
    for (const NamedFile& file : taken)
      if (identity == file.identity) return fail(fmt::format("{} names the same file as {}", output.name, file.name));
    for (std::size_t i = 0; i < output_identities.size(); ++i)
      if (identity == output_identities[i])
        return fail(fmt::format("{} names the same file as {}", output.name, outputs[i].name));
    output_identities.push_back(identity);
  }
  return {};
}

Result<void> check_work_directory(std::span<const NamedPath> outputs, const std::filesystem::path& work_directory) {
  const std::vector<FileIdentity> work_and_above = directory_and_above(work_directory);
  for (const NamedPath& output : outputs) {
    struct stat status {};
    if (::stat(output.path.c_str(), &status) != 0) continue;
    if (std::ranges::find(work_and_above, identity_of(status)) != work_and_above.end())
      return fail(fmt::format("{} names the work directory or a directory above it", output.name));
  }
  return {};
}

}  // namespace ipu_runtime::hestrel
