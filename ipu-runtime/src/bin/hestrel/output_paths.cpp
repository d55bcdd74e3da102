#include "hestrel/output_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace ipu_runtime::hestrel {

namespace {

std::filesystem::path normal_absolute(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

}  // namespace

FileIdentity file_identity(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return FileIdentity{status.st_dev, status.st_ino, {}};
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
  if (::stat(directory.c_str(), &status) == 0)
    return FileIdentity{status.st_dev, status.st_ino, path.filename().string()};
  return FileIdentity{0, 0, normal_absolute(path).string()};
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& directory) {
  const auto resolved = [](const std::filesystem::path& p) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(p, ec);
    const std::filesystem::path canonical = ec ? absolute : std::filesystem::weakly_canonical(absolute, ec);
    return ec ? normal_absolute(p) : canonical.lexically_normal();
  };
  const std::filesystem::path below = resolved(path);
  const std::filesystem::path above = resolved(directory);
  // Compared part by part, so that "/tmp/work-1" does not count as inside "/tmp/work".
  std::vector<std::filesystem::path> parts(below.begin(), below.end());
  std::vector<std::filesystem::path> prefix(above.begin(), above.end());
  if (!prefix.empty() && prefix.back().empty()) prefix.pop_back();  // a trailing separator
  return prefix.size() <= parts.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

Result<void> check_output_paths(std::span<const NamedPath> outputs, std::span<const NamedPath> inputs,
                                const std::filesystem::path& work_directory) {
  std::vector<FileIdentity> input_identities;
  for (const NamedPath& input : inputs) input_identities.push_back(file_identity(input.path));
  std::vector<FileIdentity> output_identities;
  for (const NamedPath& output : outputs) {
    if (inside(output.path, work_directory)) return fail(fmt::format("{} names a file in the work directory", output.name));
    const FileIdentity identity = file_identity(output.path);
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (identity == input_identities[i])
        return fail(fmt::format("{} names the same file as {}", output.name, inputs[i].name));
    for (std::size_t i = 0; i < output_identities.size(); ++i)
      if (identity == output_identities[i])
        return fail(fmt::format("{} names the same file as {}", output.name, outputs[i].name));
    output_identities.push_back(identity);
  }
  return {};
}

}  // namespace ipu_runtime::hestrel
