#pragma once
// Whether an output would be written over something the run needs: another output, a file the run
// reads or runs, or its work directory (removed, with all in it, at the end of the run).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

// A path and what the diagnostic calls it: a variable, or a description such as "the SDK's popc".
struct NamedPath {
  std::string name;
  std::filesystem::path path;
};

// What a path names, for telling whether two paths name one file. An existing file is known by its
// device and inode after following links, so that hard links and any spelling agree; a file not there
// yet by its directory's device and inode and its name; and when the directory is missing too, by the
// path made absolute and normal.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // empty for an existing file; the whole path when the directory is missing
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity file_identity(const std::filesystem::path& path);

// Whether `path` is `directory` or lies below it; links in the parts that exist are followed.
bool inside(const std::filesystem::path& path, const std::filesystem::path& directory);

// Refuses the first output, in order, that lies in the work directory ("{output} names a file in the
// work directory"), names the same file as an input ("{output} names the same file as {input}") or as
// an earlier output ("{output} names the same file as {earlier}").
Result<void> check_output_paths(std::span<const NamedPath> outputs, std::span<const NamedPath> inputs,
                                const std::filesystem::path& work_directory);

}  // namespace ipu_runtime::hestrel
