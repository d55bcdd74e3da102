#pragma once
// An output file, opened before any work so that a bad destination ends the run at once, and written
// in one of two ways, chosen by where its path was found to lead when it was resolved (output_paths.hpp),
// and never looked up by path again:
//
// - A character device or a FIFO (/dev/null, a terminal, a pipe a reader waits on, a descriptor's
//   pipe) is written into directly: it is opened for writing now, without creating, truncating or
//   renaming anything, and kept open until the output is written. Opening a FIFO waits for its
//   reader, as any writer does. What is opened must be what was resolved.
// - Anything else is replaced whole or not at all. The new contents go into a file of their own in
//   the directory that holds the path's last component, which takes that name (replacing whatever
//   has it, a symbolic link included, never writing through one) only after everything has been
//   written and synced. Until then the target stays as it was, and a failure removes the new file.
//   A replaced regular file passes its permission bits and access ACL to the new one while it is
//   still the run's, then its owner and group where the run may set them; in a shared directory, only
//   the file found at the name when the path was resolved passes anything on, while it has one link.
//   A new file gets 0644 less the umask.
//   Where the file system allows it the new file has no name while it is written (O_TMPFILE), so
//   that a run killed by a signal leaves nothing behind. When nothing has the target's name, the
//   finished file takes it directly; when something has it, the file is named
//   ".{target}.hestrel-{pid}-{n}.tmp" for the instant between linking it into the directory and
//   renaming it over the target, and a kill in that instant leaves it behind, whole. Elsewhere it
//   has that name from the start, private (0600) until it takes its final mode, and a killed run can
//   leave it behind.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "hestrel/output_paths.hpp"
#include "ipu_package/output_stream.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

class OutputFile {
 public:
  // The special file opened for writing, or a new, empty file beside the target. Fails when the
  // special file is no longer what was resolved, or when the target's directory cannot take a file.
  static Result<OutputFile> open(ResolvedOutput resolved);
  // Forces a named temporary where an unnamed one could be linked, so that tests can watch it.
  static void use_named_temporaries_for_testing(bool named);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Without a commit, removes the new file (a special file is only closed).
  ~OutputFile();

  const std::filesystem::path& path() const { return target_; }
  // Whether the output goes into a special file rather than replacing the target.
  bool in_place() const { return directory_ < 0; }
  // What the name this output replaces leads to now, following links; nothing for an output written
  // in place or when nothing has the name.
  std::optional<FileIdentity> replaced_file() const;

  // A stream onto the file for one writer, which closes it when it is done.
  Result<ipu_package::OutputStream> stream() const;
  // Syncs the file; a new file then takes the target's name. After a failure the target is
  // unchanged and the new file is gone.
  Result<void> commit();

 private:
  OutputFile(std::filesystem::path target, std::string name, std::optional<struct stat> found, int directory,
             int file, std::string temporary)
      : target_(std::move(target)),
        name_(std::move(name)),
        found_(found),
        directory_(directory),
        file_(file),
        temporary_(std::move(temporary)),
        named_from_the_start_(!temporary_.empty()) {}

  static Result<OutputFile> in_place(ResolvedOutput resolved);
  static Result<OutputFile> replacement(ResolvedOutput resolved);
  Result<void> take_over_the_replaced_file();
  // Gives the unnamed file `name` in the target's directory; false, with errno set, when it cannot.
  bool link_as(const std::string& name);
  Result<void> link_temporary();
  Result<void> mark_committed();
  void remove_temporary() noexcept;
  void discard() noexcept;

  std::filesystem::path target_;
  std::string name_;       // the entry in the directory that the new file replaces
  std::optional<struct stat> found_;  // the regular file with one link that had the name when the path
                                      // was resolved
  int directory_ = -1;     // the target's directory, open; -1 for a special file written in place
  int file_ = -1;          // the file, open for writing
  std::string temporary_;  // the new file's name in the directory; empty while it has none
  bool named_from_the_start_ = false;  // created under its temporary name, private
  bool committed_ = false;
};

}  // namespace ipu_runtime::hestrel
