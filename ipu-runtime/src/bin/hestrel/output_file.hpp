#pragma once
// An output file written whole or not at all. The new contents go into a file of their own in the
// target's directory, which takes the target's name (replacing whatever has it, a symbolic link
// included, never writing through one) only after everything has been written and synced. Until then
// the target stays as it was, and a failure removes the new file.
//
// Where the file system allows it the new file has no name while it is written (O_TMPFILE), so that a
// run killed by a signal leaves nothing behind; it is named ".{target}.hestrel-{pid}-{n}.tmp" only
// for the instant between linking it into the directory and renaming it over the target. Elsewhere it
// has that name from the start, and a killed run can leave it behind.

#include <filesystem>
#include <string>

#include "ipu_package/output_stream.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

class OutputFile {
 public:
  // A new, empty file beside `target`, with the mode a newly created file would get (0644 less the
  // umask). Fails when the target's directory cannot take a file.
  static Result<OutputFile> create(std::filesystem::path target);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Without a commit, removes the new file.
  ~OutputFile();

  // A stream onto the new file for one writer, which closes it when it is done.
  Result<ipu_package::OutputStream> stream() const;
  // Syncs the new file and gives it the target's name. After a failure the target is unchanged and
  // the new file is gone.
  Result<void> commit();

 private:
  OutputFile(std::filesystem::path target, int directory, int file, std::string temporary)
      : target_(std::move(target)), directory_(directory), file_(file), temporary_(std::move(temporary)) {}

  Result<void> link_temporary();
  void remove_temporary() noexcept;
  void discard() noexcept;

  std::filesystem::path target_;
  int directory_ = -1;     // the target's directory, open
  int file_ = -1;          // the new file, open for writing
  std::string temporary_;  // the new file's name in the directory; empty while it has none
  bool committed_ = false;
};

// The new file for `path`: what the program hands a writer, and commits once the writer succeeded.
inline Result<OutputFile> create_output(const std::filesystem::path& path) { return OutputFile::create(path); }

}  // namespace ipu_runtime::hestrel
