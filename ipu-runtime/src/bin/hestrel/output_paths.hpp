#pragma once
// Whether an output would be written over something the run needs: another output, a file the run
// reads or runs, the program's own standard output or error, or its work directory (removed, with all
// in it, at the end of the run). Files are compared by identity, never by spelling.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

// A path and what the diagnostic calls it: a variable, or a description such as "the SDK's popc".
struct NamedPath {
  std::string name;
  std::filesystem::path path;
};

// What a path names, for telling whether two paths name one file. An existing file is known by its
// device and inode after following links, so that hard links, bind mounts and any spelling agree; a
// file not there yet by its directory's device and inode and its name; and when the directory is
// missing too, by the path made absolute and normal.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // empty for an existing file; the whole path when the directory is missing
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity file_identity(const std::filesystem::path& path);

// A file that no output may name, and what the diagnostic calls it.
struct NamedFile {
  std::string name;
  FileIdentity identity;
};

// The files of `paths` (inputs the run reads or runs), in order.
std::vector<NamedFile> named_files(std::span<const NamedPath> paths);

// The file open at `descriptor`, called `name`, unless the descriptor is closed or a character device:
// a terminal or a null device takes an output in place without harm, whatever else writes to it.
std::optional<NamedFile> stream_file(std::string name, int descriptor);
// The program's standard output and standard error, where an output there would mix with the log
// lines or the diagnostic.
std::vector<NamedFile> standard_streams();

// Refuses the first output, in order, that names the same file as one of `taken` ("{output} names
// the same file as {taken}") or as an earlier output ("{output} names the same file as {earlier}").
Result<void> check_output_paths(std::span<const NamedPath> outputs, std::span<const NamedFile> taken);

// Once the work directory exists: refuses the first output that names it or a directory above it
// ("{output} names the work directory or a directory above it"), which the run may itself have made
// (for a missing TMPDIR) or which a link or a bind mount leads to. An output there would be renamed
// over a directory after all the work.
Result<void> check_work_directory(std::span<const NamedPath> outputs, const std::filesystem::path& work_directory);

}  // namespace ipu_runtime::hestrel
