#pragma once
// The per-run work directory that receives the compiled kernels: "tolvane-mlp-" and the process id,
// under TMPDIR. The SDK's compiler writes into it by path, so TMPDIR is resolved once and must be
// controlled by no one but the run's user and root (path_walk.hpp); the directory is then made in the
// directory TMPDIR resolved to, through its descriptor. Its name is predictable, so it is created
// private (mode 0700) and never reused: a directory, link or file already at that path could belong
// to someone else, who would then read or swap the kernels.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hestrel/descriptor.hpp"
#include "hestrel/path_walk.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

// Where the work directory lies when TMPDIR is unset.
inline constexpr const char* default_temporary_directory = "/tmp";

// TMPDIR's value (any bytes, used unchanged) or the default temporary directory, joined with
// "tolvane-mlp-" and the decimal process id.
std::filesystem::path work_directory_path(const std::optional<std::string>& tmpdir, int process_id);

class WorkDirectory {
 public:
  // Resolves the path's parent (TMPDIR), making its missing levels, refuses it when anyone but the
  // run's user or root controls it ("TMPDIR reaches ..."), then makes the directory itself with mode
  // 0700; fails when anything already exists at the path. After a failure, memory running out
  // included, nothing it made is left.
  static Result<WorkDirectory> create(const std::filesystem::path& path, std::span<const int> caller_descriptors);

  // The work directory, open.
  int descriptor() const { return directory_.get(); }

  // Removes what was made, innermost first, as long as each is empty: a run refused before any work
  // leaves nothing of it behind.
  void take_back() noexcept;
  // Removes the work directory with everything in it, through what the run holds, never following a
  // link and allocating nothing, so that memory running out cannot stop it; a failure is ignored.
  void remove() noexcept;

 private:
  WorkDirectory(std::vector<MadeDirectory> made, Descriptor directory)
      : made_(std::move(made)), directory_(std::move(directory)) {}

  std::vector<MadeDirectory> made_;  // outermost first; the work directory is the last
  Descriptor directory_;
};

}  // namespace ipu_runtime::hestrel
