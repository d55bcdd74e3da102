#include "hestrel/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ipu_runtime::hestrel {

namespace {

constexpr mode_t new_file_mode = 0644;
// A named temporary can be opened by others while it is written: it stays private until the commit.
constexpr mode_t named_temporary_mode = 0600;
// Names tried while others are taken, before giving up.
constexpr int name_attempts = 100;
bool named_temporaries = false;

std::unexpected<Error> io(const std::string& operation, int code) {
  return std::unexpected(Error::io(operation, code));
}

// Beside the target, hidden, and recognisably ours. The target's name is cut so that the temporary's
// stays within the file system's limit of 255 bytes.
std::string temporary_name(const std::string& target) {
  static unsigned next = 0;
  return fmt::format(".{}.hestrel-{}-{}.tmp", target.substr(0, 200), ::getpid(), next++);
}

// What a new file created with 0644 gets: the process's umask, read by setting it back at once.
mode_t default_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return new_file_mode & ~mask;
}

// Kernels and file systems without unnamed files refuse O_TMPFILE with one of these.
bool unnamed_files_unsupported(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

// A named temporary, created exclusively: nothing at its name is ever opened or followed.
int create_named(int directory, const std::string& target, std::string& name) {
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    name = temporary_name(target);
    const int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, named_temporary_mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Written into in place rather than replaced.
bool special(mode_t mode) { return S_ISCHR(mode) || S_ISFIFO(mode); }

}  // namespace

Result<OutputFile> OutputFile::open(ResolvedOutput resolved) {
  return resolved.in_place ? in_place(std::move(resolved)) : replacement(std::move(resolved));
}

void OutputFile::use_named_temporaries_for_testing(bool named) { named_temporaries = named; }

Result<OutputFile> OutputFile::in_place(ResolvedOutput resolved) {
  const PathWalk& walk = resolved.walk;
  std::filesystem::path target = std::move(resolved.output.path);
  // A link in /proc to a descriptor's file is followed by the kernel; anything else is opened as the
  // entry that was resolved, never through a link put there since.
  const int follow = walk.end == WalkEnd::MagicLink ? 0 : O_NOFOLLOW;
  int fd = -1;
  do {
    fd = ::openat(walk.final_directory.get(), walk.final_name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | follow);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io("open " + target.string(), errno);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !special(opened.st_mode) || !same_file(opened, walk.object)) {
    ::close(fd);
    return fail("output path changed while it was opened");
  }
  return OutputFile(std::move(target), {}, std::nullopt, -1, fd, {});
}

Result<OutputFile> OutputFile::replacement(ResolvedOutput resolved) {
  std::filesystem::path target = std::move(resolved.output.path);
  std::string name = std::move(resolved.walk.name);
  // The file that had the name when the path was resolved: in a shared directory, only it may pass
  // on its mode and ACL.
  std::optional<struct stat> found = resolved.walk.named;
  if (found && (!S_ISREG(found->st_mode) || found->st_nlink != 1)) found.reset();
  const std::string operation = "create " + target.string();
  const int dir = ::openat(resolved.walk.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return io(operation, errno);

  // Linking an unnamed file in takes its /proc/self/fd entry (the unprivileged way).
  if (!named_temporaries && ::access("/proc/self/fd", X_OK) == 0) {
    const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, new_file_mode);
    if (fd >= 0) return OutputFile(std::move(target), std::move(name), found, dir, fd, {});
    if (!unnamed_files_unsupported(errno)) {
      const int code = errno;
      ::close(dir);
      return io(operation, code);
    }
  }
  std::string temporary;
  const int fd = create_named(dir, name, temporary);
  if (fd < 0) {
    const int code = errno;
    ::close(dir);
    return io(operation, code);
  }
  return OutputFile(std::move(target), std::move(name), found, dir, fd, std::move(temporary));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)),
      name_(std::move(other.name_)),
      found_(other.found_),
      directory_(std::exchange(other.directory_, -1)),
      file_(std::exchange(other.file_, -1)),
      temporary_(std::move(other.temporary_)),
      named_from_the_start_(other.named_from_the_start_),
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
  IPU_TRY(take_over_the_replaced_file());
  // Synced before it is named, so that a crash cannot leave the name on a file without its data.
  if (::fsync(file_) != 0) return io("sync " + target_.string(), errno);
  if (temporary_.empty()) {
    // Where nothing has the name yet, the unnamed file takes it at once: no moment with a second name.
    if (link_as(name_)) return mark_committed();
    if (errno != EEXIST) return io("link " + target_.string(), errno);
    IPU_TRY(link_temporary());
  }
  if (::renameat(directory_, temporary_.c_str(), directory_, name_.c_str()) != 0) {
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

std::optional<FileIdentity> OutputFile::replaced_file() const {
  struct stat status {};
  if (in_place() || ::fstatat(directory_, name_.c_str(), &status, 0) != 0) return std::nullopt;
  return file_identity(status);
}

Result<void> OutputFile::take_over_the_replaced_file() {
  // The file that has the name now, which the new one replaces. In a shared directory, only the file
  // found there when the path was resolved passes anything on, and only while it has no other link:
  // anyone there may have renamed another file onto the name during the run (a stranger's, or one of
  // the run's user's with an ACL of its own), or linked a file of the run's user to it.
  const Descriptor old(::openat(directory_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  struct stat directory {};
  const bool takes_over =
      old && ::fstat(old.get(), &status) == 0 && S_ISREG(status.st_mode) && ::fstat(directory_, &directory) == 0 &&
      (!shared_directory(directory) || (found_ && same_file(status, *found_) && status.st_nlink == 1));
  if (!takes_over) {
    if (named_from_the_start_ && ::fchmod(file_, default_mode()) != 0)
      return io("change the mode of " + target_.string(), errno);
    return {};
  }
  // Mode and ACL while the file is still the run's own, which needs no privilege. Set-user-ID,
  // set-group-ID and sticky bits are not carried over.
  if (::fchmod(file_, status.st_mode & 0777) != 0) return io("change the mode of " + target_.string(), errno);
  const auto acl = read_entry_acl(directory_, name_, old.get());
  if (!acl) return io("read the ACL of " + target_.string(), acl.error());
  if (!acl->empty() && ::fsetxattr(file_, acl_attribute, acl->data(), acl->size(), 0) != 0)
    return io("set the ACL of " + target_.string(), errno);
  // The owner and group last, where the run may set them. A user who may not (replacing another's
  // file in their own directory) keeps the new file as theirs, with the old group where they belong
  // to it. An owner or group that the user namespace cannot map is not passed on: set here, its
  // overflow id would give the file to whoever the namespace maps that id to.
  const UserNamespace names = UserNamespace::current();
  const uid_t owner = names.unmapped(status.st_uid) ? static_cast<uid_t>(-1) : status.st_uid;
  const gid_t group = names.unmapped_group(status.st_gid) ? static_cast<gid_t>(-1) : status.st_gid;
  if (::fchown(file_, owner, group) != 0) {
    if (errno != EPERM && errno != EINVAL) return io("change the owner of " + target_.string(), errno);
    (void)::fchown(file_, static_cast<uid_t>(-1), group);
  }
  return {};
}

bool OutputFile::link_as(const std::string& name) {
  const std::string self = fmt::format("/proc/self/fd/{}", file_);
  return ::linkat(AT_FDCWD, self.c_str(), directory_, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

Result<void> OutputFile::link_temporary() {
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    std::string name = temporary_name(name_);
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
