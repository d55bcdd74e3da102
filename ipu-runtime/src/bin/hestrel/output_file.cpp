#include "hestrel/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace ipu_runtime::hestrel {

namespace {

constexpr mode_t new_file_mode = 0644;
// Names tried while others are taken, before giving up.
constexpr int name_attempts = 100;

std::unexpected<Error> io(const std::string& operation, int code) {
  return std::unexpected(Error::io(operation, code));
}

// Beside the target, hidden, and recognisably ours. The target's name is cut so that the temporary's
// stays within the file system's limit of 255 bytes.
std::string temporary_name(const std::filesystem::path& target) {
  static unsigned next = 0;
  return fmt::format(".{}.hestrel-{}-{}.tmp", target.filename().string().substr(0, 200), ::getpid(), next++);
}

// Kernels and file systems without unnamed files refuse O_TMPFILE with one of these.
bool unnamed_files_unsupported(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

// A named temporary, created exclusively: nothing at its name is ever opened or followed.
int create_named(int directory, const std::filesystem::path& target, std::string& name) {
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    name = temporary_name(target);
    const int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Written into in place rather than replaced.
bool special(mode_t mode) { return S_ISCHR(mode) || S_ISFIFO(mode); }

}  // namespace

Result<OutputFile> OutputFile::open(std::filesystem::path target) {
  const std::string operation = "create " + target.string();
  if (target.filename().empty()) return io(operation, target.empty() ? ENOENT : EISDIR);
  struct stat named {};
  if (::stat(target.c_str(), &named) != 0) {
    // Nothing there, or a link to nothing or round in a loop: a new file takes the name. A loop in the
    // directories above fails when the directory is opened.
    if (errno == ENOENT || errno == ELOOP) return replacement(std::move(target));
    return io(operation, errno);
  }
  if (S_ISDIR(named.st_mode)) return io(operation, EISDIR);
  if (S_ISBLK(named.st_mode)) return fail("a block device cannot take an output");
  if (S_ISSOCK(named.st_mode)) return fail("a socket cannot take an output");
  if (!special(named.st_mode)) return replacement(std::move(target));

  int fd = -1;
  do {
    fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io("open " + target.string(), errno);
  // The path may have been changed between the look and the open: only a special file is written into.
  if (::fstat(fd, &named) != 0 || !special(named.st_mode)) {
    ::close(fd);
    return fail("output path changed while it was opened");
  }
  return OutputFile(std::move(target), -1, fd, {});
}

Result<OutputFile> OutputFile::replacement(std::filesystem::path target) {
  const std::string operation = "create " + target.string();
  const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return io(operation, errno);

  // Linking an unnamed file in takes its /proc/self/fd entry (the unprivileged way).
  if (::access("/proc/self/fd", X_OK) == 0) {
    const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, new_file_mode);
    if (fd >= 0) return OutputFile(std::move(target), dir, fd, {});
    if (!unnamed_files_unsupported(errno)) {
      const int code = errno;
      ::close(dir);
      return io(operation, code);
    }
  }
  std::string name;
  const int fd = create_named(dir, target, name);
  if (fd < 0) {
    const int code = errno;
    ::close(dir);
    return io(operation, code);
  }
  return OutputFile(std::move(target), dir, fd, std::move(name));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)),
      directory_(std::exchange(other.directory_, -1)),
      file_(std::exchange(other.file_, -1)),
      temporary_(std::move(other.temporary_)),
      committed_(std::exchange(other.committed_, true)) {}

OutputFile::~OutputFile() { discard(); }

Result<ipu_package::OutputStream> OutputFile::stream() const {
  const int fd = ::fcntl(file_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return io("create " + target_.string(), errno);
  return ipu_package::OutputStream(fd);
}

Result<void> OutputFile::commit() {
  if (in_place()) {
    // Devices and FIFOs have nothing to sync, and some say so.
    if (::fsync(file_) != 0 && errno != EINVAL && errno != EROFS) return io("sync " + target_.string(), errno);
    committed_ = true;
    // Closed now, so that a reader sees the end of the output at once.
    ::close(std::exchange(file_, -1));
    return {};
  }
  IPU_TRY(keep_target_owner_and_mode());
  // Synced before it is named, so that a crash cannot leave the name on a file without its data.
  if (::fsync(file_) != 0) return io("sync " + target_.string(), errno);
  const std::string name = target_.filename().string();
  if (temporary_.empty()) {
    // Where nothing has the name yet, the unnamed file takes it at once: no moment with a second name.
    if (link_as(name)) return mark_committed();
    if (errno != EEXIST) return io("link " + target_.string(), errno);
    IPU_TRY(link_temporary());
  }
  if (::renameat(directory_, temporary_.c_str(), directory_, name.c_str()) != 0) {
    const auto failed = io(fmt::format("rename {} to {}", temporary_, target_.string()), errno);
    remove_temporary();
    return failed;
  }
  return mark_committed();
}

Result<void> OutputFile::mark_committed() {
  committed_ = true;
  // Makes the new name itself survive a crash; the file is whole in place either way.
  (void)::fsync(directory_);
  return {};
}

Result<void> OutputFile::keep_target_owner_and_mode() {
  struct stat old {};
  const std::string name = target_.filename().string();
  if (::fstatat(directory_, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode)) return {};
  // The owner and group where the run may set them. A user who may not (replacing another's file in
  // their own directory) keeps the new file as theirs, with the old group where they belong to it.
  if (::fchown(file_, old.st_uid, old.st_gid) != 0) {
    if (errno != EPERM && errno != EINVAL) return io("change the owner of " + target_.string(), errno);
    (void)::fchown(file_, static_cast<uid_t>(-1), old.st_gid);
  }
  // After the owner, whose change may clear mode bits. Set-user-ID, set-group-ID and sticky bits are
  // not carried over.
  if (::fchmod(file_, old.st_mode & 0777) != 0) return io("change the mode of " + target_.string(), errno);
  return {};
}

bool OutputFile::link_as(const std::string& name) {
  const std::string self = fmt::format("/proc/self/fd/{}", file_);
  return ::linkat(AT_FDCWD, self.c_str(), directory_, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

Result<void> OutputFile::link_temporary() {
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    std::string name = temporary_name(target_);
    if (link_as(name)) {
      temporary_ = std::move(name);
      return {};
    }
    if (errno != EEXIST) break;
  }
  return io("link " + target_.string(), errno);
}

void OutputFile::remove_temporary() noexcept {
  if (!temporary_.empty()) ::unlinkat(directory_, temporary_.c_str(), 0);
  temporary_.clear();
}

void OutputFile::discard() noexcept {
  if (!committed_) remove_temporary();
  if (file_ >= 0) ::close(file_);
  if (directory_ >= 0) ::close(directory_);
}

}  // namespace ipu_runtime::hestrel
