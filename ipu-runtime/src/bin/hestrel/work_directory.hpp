#pragma once
// The per-run work directory that receives the compiled kernels: "tolvane-mlp-" and the process id,
// under TMPDIR. Its name is predictable, so it is created private (mode 0700) and never reused: a
// directory, link or file already at that path could belong to someone else, who would then read or
// swap the kernels.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

// Where the work directory lies when TMPDIR is unset.
inline constexpr const char* default_temporary_directory = "/tmp";

// TMPDIR's value (any bytes, used unchanged) or the default temporary directory, joined with
// "tolvane-mlp-" and the decimal process id.
std::filesystem::path work_directory_path(const std::optional<std::string>& tmpdir, int process_id);

// The directories a run made for its work directory, outermost first; the work directory is the last.
using MadeDirectories = std::vector<std::filesystem::path>;

// Creates the missing parents, then the directory itself with mode 0700; fails when anything already
// exists at the path. Gives the directories it made; after a failure, memory running out included,
// none of them is left.
Result<MadeDirectories> create_work_directory(const std::filesystem::path& path);

// Removes the directories that were made, innermost first, as long as each is empty: a run refused
// before any work leaves nothing of them behind.
void remove_made_directories(const MadeDirectories& made) noexcept;

// Removes the directory tree; a failure is ignored.
void remove_work_directory(const std::filesystem::path& path) noexcept;

}  // namespace ipu_runtime::hestrel
