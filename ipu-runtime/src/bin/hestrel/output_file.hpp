#pragma once
// An output file, opened before any work so that a bad destination ends the run at once, and written
// in one of two ways, chosen by what the path names as the kernel looks it up (following links, so
// that the system's protection against links planted in shared directories holds):
//
// - A character device or a FIFO (/dev/null, a terminal, a pipe a reader waits on) is written into
//   directly: it is opened for writing now, without creating, truncating or renaming anything, and
//   kept open until the output is written. Opening a FIFO waits for its reader, as any writer does.
// - A regular file, or nothing, is replaced whole or not at all. The new contents go into a file of
//   their own in the target's directory, which takes the target's name (replacing whatever has it, a
//   symbolic link included, never writing through one) only after everything has been written and
//   synced. Until then the target stays as it was, and a failure removes the new file. A replaced
//   regular file's permission bits, and its owner and group where the run may set them, pass to the
//   new one; a new file gets 0644 less the umask.
//   Where the file system allows it the new file has no name while it is written (O_TMPFILE), so
//   that a run killed by a signal leaves nothing behind. When nothing has the target's name, the
//   finished file takes it directly; when something has it, the file is named
//   ".{target}.hestrel-{pid}-{n}.tmp" for the instant between linking it into the directory and
//   renaming it over the target, and a kill in that instant leaves it behind, whole. Elsewhere it
//   has that name from the start, and a killed run can leave it behind.
//
// A block device, a socket or a directory is refused.

#include <filesystem>
#include <string>

#include "ipu_package/output_stream.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

class OutputFile {
 public:
  // The special file opened for writing, or a new, empty file beside the target. Fails when the path
  // names what cannot take an output, or when the target's directory cannot take a file.
  static Result<OutputFile> open(std::filesystem::path target);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Without a commit, removes the new file (a special file is only closed).
  ~OutputFile();

  const std::filesystem::path& path() const { return target_; }
  // Whether the output goes into a special file rather than replacing the target.
  bool in_place() const { return directory_ < 0; }

  // A stream onto the file for one writer, which closes it when it is done.
  Result<ipu_package::OutputStream> stream() const;
  // Syncs the file; a new file then takes the target's name. After a failure the target is
  // unchanged and the new file is gone.
  Result<void> commit();

 private:
  OutputFile(std::filesystem::path target, int directory, int file, std::string temporary)
      : target_(std::move(target)), directory_(directory), file_(file), temporary_(std::move(temporary)) {}

  static Result<OutputFile> replacement(std::filesystem::path target);
  Result<void> keep_target_owner_and_mode();
  // Gives the unnamed file `name` in the target's directory; false, with errno set, when it cannot.
  bool link_as(const std::string& name);
  Result<void> link_temporary();
  Result<void> mark_committed();
  void remove_temporary() noexcept;
  void discard() noexcept;

  std::filesystem::path target_;
  int directory_ = -1;     // the target's directory, open; -1 for a special file written in place
  int file_ = -1;          // the file, open for writing
  std::string temporary_;  // the new file's name in the directory; empty while it has none
  bool committed_ = false;
};

}  // namespace ipu_runtime::hestrel
