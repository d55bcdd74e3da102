#pragma once
// Where each output may be written: its path is walked once (path_walk.hpp), and what the walk found
// is what is checked and, afterwards, what is written into or replaced. An output is refused before
// any work when it would be written over something the run needs (another output, a file the run
// reads or runs, the program itself, its standard input, output or error, its work directory), when
// its way leads into /proc or /sys to anything but a descriptor's FIFO, pipe or character device,
// when it reaches a descriptor that the run's caller did not open or one not open for writing, or when
// its way passes a stranger's entry in a shared directory. Files are compared by identity, never by
// spelling.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hestrel/failure.hpp"
#include "hestrel/path_walk.hpp"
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
// An existing file's, from its status.
FileIdentity file_identity(const struct stat& status);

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
// The program's standard input, output and error: an output there would be read back as the run's
// input, or mix with the log lines or the diagnostic.
std::vector<NamedFile> standard_streams();
// The program's own executable, which the run is.
std::optional<NamedFile> program_file();

// Where an output's failures are placed: "writing IPU_MLP_PACKAGE \"/out/mlp.capnp\"".
std::string writing(std::string_view variable, const std::filesystem::path& path);
// Where its refusals are placed.
inline constexpr const char* checking_output_paths = "checking the output paths";

// An output whose path was walked and found fit: a character device or FIFO written into in place,
// or the entry at its name replaced whole.
struct ResolvedOutput {
  NamedPath output;
  PathWalk walk;
  FileIdentity identity;
  bool in_place = false;
};

// Walks the output's path and refuses it ("{output} names the same file as {taken}" for the first
// of `taken` it names, and the refusals above); a path that cannot take an output fails as writing it.
StepResult<ResolvedOutput> resolve_output(const NamedPath& output, std::span<const NamedFile> taken,
                                          std::span<const int> caller_descriptors);

// The files no output may name: what the run reads or runs (`inputs`), the program itself and its
// standard streams.
std::vector<NamedFile> protected_files(std::span<const NamedPath> inputs);

// Resolves the outputs in order, before the run opens anything of its own but their directories;
// each is compared with `taken` and with the outputs before it. `caller_descriptors` were listed
// before the program opened or reopened anything.
StepResult<std::vector<ResolvedOutput>> resolve_outputs(std::span<const NamedPath> outputs,
                                                        std::vector<NamedFile> taken,
                                                        std::span<const int> caller_descriptors);

// Once the work directory exists: refuses the first output whose name now leads to it or to a
// directory above it ("{output} names the work directory or a directory above it"), which the run
// may itself have made (for a missing TMPDIR) or which a link or a bind mount leads to. An output
// there would be renamed over a directory after all the work. `replaced` holds, for each output that
// replaces the entry at its name, what that name leads to now; `work_directory` is open.
Result<void> check_work_directory(std::span<const NamedFile> replaced, int work_directory);

}  // namespace ipu_runtime::hestrel
