#include "hestrel/output_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace ipu_runtime::hestrel {

namespace {

std::filesystem::path normal_absolute(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// The directory open at `directory` and every directory above it, up to the root, as the kernel walks
// "..": out of bind mounts as a path below them would go.
std::vector<FileIdentity> directory_and_above(int directory) {
  std::vector<FileIdentity> chain;
  up_to_the_root(directory, [&](int, const struct stat& status) {
    chain.push_back(file_identity(status));
    return true;
  });
  return chain;
}

// A descriptor's FIFO or pipe that is open for reading only would be opened again for writing, and the
// run would be its own only reader.
bool open_for_writing(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  return flags >= 0 && ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR);
}

// Whether the file that had the output's name when its path was resolved would pass on its mode, ACL
// and owner to the new file: a regular file, in a shared directory only while it has no other link.
bool passes_on(const PathWalk& walk) {
  struct stat directory {};
  return walk.named && S_ISREG(walk.named->st_mode) &&
         (walk.named->st_nlink == 1 ||
          (::fstat(walk.directory.get(), &directory) == 0 && !shared_directory(directory)));
}

// The access ACL of the file that had the output's name when its path was resolved, while it still has
// that name; empty when it has none, or when it cannot be read: the commit reads it again, and says why.
std::vector<char> passed_on_acl(const PathWalk& walk) {
  const Descriptor entry(::openat(walk.directory.get(), walk.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!entry || ::fstat(entry.get(), &status) != 0 || !same_file(status, *walk.named)) return {};
  return read_entry_acl(walk.directory.get(), walk.name, entry.get()).value_or(std::vector<char>{});
}

// What the walk found at the output's path: the file it leads to, or the name a new file would take.
Result<FileIdentity> walked_identity(const PathWalk& walk) {
  if (walk.end == WalkEnd::Entry || walk.end == WalkEnd::MagicLink) return file_identity(walk.object);
  struct stat directory {};
  if (::fstat(walk.directory.get(), &directory) != 0) return std::unexpected(Error::io("stat directory", errno));
  return FileIdentity{directory.st_dev, directory.st_ino, walk.name};
}

}  // namespace

FileIdentity file_identity(const struct stat& status) { return FileIdentity{status.st_dev, status.st_ino, {}}; }

FileIdentity file_identity(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return file_identity(status);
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
  return NamedFile{std::move(name), file_identity(status)};
}

std::vector<NamedFile> standard_streams() {
  std::vector<NamedFile> streams;
  for (std::optional<NamedFile> stream :
       {stream_file("the standard input", STDIN_FILENO), stream_file("the standard output", STDOUT_FILENO),
        stream_file("the standard error", STDERR_FILENO)})
    if (stream) streams.push_back(*std::move(stream));
  return streams;
}

std::optional<NamedFile> program_file() {
  struct stat status {};
  if (::stat("/proc/self/exe", &status) != 0) return std::nullopt;
  return NamedFile{"the program's executable", file_identity(status)};
}

std::string writing(std::string_view variable, const std::filesystem::path& path) {
  return "writing " + std::string(variable) + " " + quote_path(path);
}

StepResult<ResolvedOutput> resolve_output(const NamedPath& output, std::span<const NamedFile> taken,
                                          std::span<const int> caller_descriptors) {
  const std::string where = writing(output.name, output.path);
  const auto refuse = [&](std::string_view text) {
    return std::unexpected(Failure(checking_output_paths, Error::message(output.name + " " + std::string(text))));
  };
  const auto unfit = [&](Error error) { return std::unexpected(Failure(where, std::move(error))); };

  PathWalk walk = IPU_TRY(step(where, [&] { return walk_path(output.path, caller_descriptors); }));
  if (walk.stop != WalkStop::None) return refuse(stop_text(walk));
  FileIdentity identity = IPU_TRY(step(where, [&] { return walked_identity(walk); }));
  for (const NamedFile& file : taken)
    if (identity == file.identity) return refuse("names the same file as " + file.name);

  const bool exists = walk.end == WalkEnd::Entry || walk.end == WalkEnd::MagicLink;
  const mode_t mode = exists ? walk.object.st_mode : 0;
  if (S_ISDIR(mode)) return unfit(Error::io("create " + output.path.string(), EISDIR));
  if (S_ISBLK(mode)) return unfit(Error::message("a block device cannot take an output"));
  if (S_ISSOCK(mode)) return unfit(Error::message("a socket cannot take an output"));
  const bool special = S_ISCHR(mode) || S_ISFIFO(mode);
  // The ACL that the new file would take: one naming an id that the user namespace cannot map could
  // not be set again as it was, and the run would fail after all the work.
  if (!special && passes_on(walk) && names_an_id_outside(passed_on_acl(walk)))
    return refuse(fmt::format("names {}, whose access ACL names a user or group outside this user namespace",
                              output.path.string()));
  // Nothing in /proc or /sys is replaced: only a descriptor's pipe, FIFO or device is written into.
  if (walk.kernel_files || walk.end == WalkEnd::MagicLink) {
    if (walk.end == WalkEnd::MagicLink && S_ISREG(mode))
      return refuse(
          fmt::format("names a regular file through {}; give the file's own path", magic_link_text(walk.descriptor)));
    if (walk.end != WalkEnd::MagicLink || !special)
      return refuse("leads into /proc or /sys, where no file is replaced");
    if (walk.descriptor && !open_for_writing(*walk.descriptor))
      return refuse(fmt::format("leads to descriptor {}, which is not open for writing", *walk.descriptor));
  }
  return ResolvedOutput{output, std::move(walk), std::move(identity), special};
}

std::vector<NamedFile> protected_files(std::span<const NamedPath> inputs) {
  std::vector<NamedFile> files = named_files(inputs);
  if (std::optional<NamedFile> program = program_file()) files.push_back(*std::move(program));
  std::ranges::move(standard_streams(), std::back_inserter(files));
  return files;
}

StepResult<std::vector<ResolvedOutput>> resolve_outputs(std::span<const NamedPath> outputs,
                                                        std::vector<NamedFile> taken,
                                                        std::span<const int> caller_descriptors) {
  std::vector<ResolvedOutput> resolved;
  for (const NamedPath& output : outputs) {
    resolved.push_back(IPU_TRY(resolve_output(output, taken, caller_descriptors)));
    // A character device takes each output in place, and harms none of them.
    if (!S_ISCHR(resolved.back().walk.object.st_mode)) taken.push_back({output.name, resolved.back().identity});
  }
  return resolved;
}

Result<void> check_work_directory(std::span<const NamedFile> replaced, int work_directory) {
  const std::vector<FileIdentity> work_and_above = directory_and_above(work_directory);
  for (const NamedFile& output : replaced)
    if (std::ranges::find(work_and_above, output.identity) != work_and_above.end())
      return fail(fmt::format("{} names the work directory or a directory above it", output.name));
  return {};
}

}  // namespace ipu_runtime::hestrel
