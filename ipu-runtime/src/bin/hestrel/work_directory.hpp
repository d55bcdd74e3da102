#pragma once
// The per-run work directory that receives the compiled kernels: "tolvane-mlp-" and the process id,
// under TMPDIR. Its name is predictable, so it is created private (mode 0700) and never reused: a
// directory, link or file already at that path could belong to someone else, who would then read or
// swap the kernels.

#include <filesystem>
#include <optional>
#include <string>

#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

// Where the work directory lies when TMPDIR is unset.
inline constexpr const char* default_temporary_directory = "/tmp";

// TMPDIR's value (any bytes, used unchanged) or the default temporary directory, joined with
// "tolvane-mlp-" and the decimal process id.
std::filesystem::path work_directory_path(const std::optional<std::string>& tmpdir, int process_id);

// Creates the missing parents, then the directory itself with mode 0700; fails when anything already
// exists at the path.
Result<void> create_work_directory(const std::filesystem::path& path);

// Removes the directory tree; a failure is ignored.
void remove_work_directory(const std::filesystem::path& path) noexcept;

}  // namespace ipu_runtime::hestrel
