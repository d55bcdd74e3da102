// Output files: a regular file or nothing at the path is replaced whole or not at all (the target
// changes only at a commit, a failure leaves neither a changed target nor a temporary file, a link at
// the target is replaced, not followed); a character device or FIFO, also behind a link, is written
// into; what can take no output is refused when the file is opened.

#include "hestrel/output_file.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "hestrel/output_paths.hpp"
#include "support/failure.hpp"
#include "program/program_child.hpp"
#include "support/program_support.hpp"

using ipu_runtime::Error;
using ipu_runtime::hestrel::check_output_paths;
using ipu_runtime::hestrel::check_work_directory;
using ipu_runtime::hestrel::file_identity;
using ipu_runtime::hestrel::named_files;
using ipu_runtime::hestrel::NamedFile;
using ipu_runtime::hestrel::NamedPath;
using ipu_runtime::hestrel::OutputFile;
using ipu_runtime::hestrel::stream_file;
using ipu_runtime::testing::FifoReader;
using ipu_runtime::testing::names_in;
using ipu_runtime::testing::read_text;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::write_file;
using ipu_runtime_testing::failure;
namespace fs = std::filesystem;

namespace {

void write_through(const OutputFile& file, std::string_view text) {
  auto stream = file.stream();
  ASSERT_TRUE(stream) << stream.error().debug_string();
  ASSERT_TRUE(stream->write_all({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  ASSERT_TRUE(stream->close());
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

class OutputFileTest : public ::testing::Test {
 protected:
  OutputFileTest() { write_file(target(), {'o', 'l', 'd'}); }
  fs::path target() const { return scratch_ / "mlp.pkg"; }
  ScratchDirectory scratch_;
};

TEST_F(OutputFileTest, TargetChangesOnlyAtTheCommit) {
  auto file = OutputFile::open(target());
  ASSERT_TRUE(file) << file.error().debug_string();
  EXPECT_FALSE(file->in_place());
  write_through(*file, "new contents");
  EXPECT_EQ(read_text(target()), "old");
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_text(target()), "new contents");
  EXPECT_EQ(names_in(scratch_.path()), std::vector<std::string>{"mlp.pkg"});
}

TEST_F(OutputFileTest, WithoutACommitTheTargetStaysAndNothingIsLeft) {
  {
    auto file = OutputFile::open(target());
    ASSERT_TRUE(file);
    write_through(*file, "half a pack");
  }
  EXPECT_EQ(read_text(target()), "old");
  EXPECT_EQ(names_in(scratch_.path()), std::vector<std::string>{"mlp.pkg"});
}

// A run killed while it writes cannot clean up; where the file system has unnamed files, there is
// nothing to clean up.
TEST_F(OutputFileTest, KilledWriterLeavesNothingBehind) {
  const int probe = ::open(scratch_.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0) GTEST_SKIP() << "no unnamed files on this file system";
  ::close(probe);
  const pid_t writer = ::fork();
  if (writer == 0) {
    auto file = OutputFile::open(target());
    if (file) write_through(*file, "half a package");
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_text(target()), "old");
  EXPECT_EQ(names_in(scratch_.path()), std::vector<std::string>{"mlp.pkg"});
}

// A directory put at the path after the file was opened cannot be replaced.
TEST_F(OutputFileTest, FailedCommitRemovesTheNewFile) {
  const fs::path later = scratch_ / "later-a-directory";
  auto file = OutputFile::open(later);
  ASSERT_TRUE(file);
  write_through(*file, "package");
  fs::create_directory(later);
  write_file(later / "inside", {'x'});
  const auto error = failure(file->commit());
  ASSERT_TRUE(error);
  ASSERT_EQ(error->kind(), Error::Kind::Io) << error->debug_string();
  EXPECT_TRUE(error->os_error()->code() == EISDIR || error->os_error()->code() == ENOTEMPTY) << error->debug_string();
  EXPECT_EQ(names_in(scratch_.path()), (std::vector<std::string>{"later-a-directory", "mlp.pkg"}));
  EXPECT_EQ(names_in(later), std::vector<std::string>{"inside"});
}

// A link at the path that leads to a regular file, to nothing, or round in a loop is itself replaced:
// what it leads to is neither written nor created.
TEST_F(OutputFileTest, LinkThatLeadsToNoSpecialFileIsReplacedNotWrittenThrough) {
  const fs::path victim = scratch_ / "victim";
  write_file(victim, {'k', 'e', 'e', 'p'});
  const fs::path nothing = scratch_ / "nothing";
  struct Case {
    fs::path link;
    fs::path to;
  };
  const Case cases[] = {
      {scratch_ / "to-a-file.pkg", victim},
      {scratch_ / "to-nothing.pkg", nothing},
      {scratch_ / "to-itself.pkg", scratch_ / "to-itself.pkg"},
  };
  for (const Case& c : cases) {
    fs::create_symlink(c.to, c.link);
    auto file = OutputFile::open(c.link);
    ASSERT_TRUE(file) << c.link << ": " << file.error().debug_string();
    write_through(*file, "package");
    ASSERT_TRUE(file->commit()) << c.link;
    EXPECT_FALSE(fs::is_symlink(c.link)) << c.link;
    EXPECT_EQ(read_text(c.link), "package") << c.link;
  }
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(nothing)));
}

// A replaced regular file keeps its permission bits; a new file, or one that replaces a link, gets
// 0644 less the umask.
TEST_F(OutputFileTest, PermissionBitsOfTheReplacedFileOrOfANewFile) {
  fs::create_symlink(target(), scratch_ / "link.pkg");
  struct Case {
    fs::path path;
    mode_t before;  // of a regular file at the path; 0 for none
    mode_t after;
  };
  const Case cases[] = {
      {scratch_ / "private.pkg", 0600, 0600},
      {scratch_ / "read-only.pkg", 0444, 0444},
      {scratch_ / "new.pkg", 0, 0640},
      {scratch_ / "link.pkg", 0, 0640},
  };
  const mode_t mask = ::umask(027);
  for (const Case& c : cases) {
    if (c.before != 0) {
      write_file(c.path, {'o'});
      fs::permissions(c.path, static_cast<fs::perms>(c.before));
    }
    auto file = OutputFile::open(c.path);
    ASSERT_TRUE(file) << c.path;
    ASSERT_TRUE(file->commit()) << c.path;
    EXPECT_EQ(mode_of(c.path), S_IFREG | c.after) << c.path;
  }
  ::umask(mask);
}

// A replaced regular file keeps its owner and group where the run may set them (root may); a user who
// may not, replacing another's file in their own directory, gets a file of their own without an
// error. Both take root to set up.
TEST_F(OutputFileTest, ReplacedFileKeepsItsOwnerWhereTheRunMaySetIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners takes root";
  constexpr uid_t nobody = 65534;
  constexpr gid_t nogroup = 65534;
  const auto owner_of = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return std::tuple{status.st_uid, status.st_gid, status.st_mode};
  };
  const fs::path theirs = scratch_ / "theirs.pkg";
  write_file(theirs, {'o'});
  ASSERT_EQ(::chown(theirs.c_str(), nobody, nogroup), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0640), 0);
  {
    auto file = OutputFile::open(theirs);
    ASSERT_TRUE(file);
    write_through(*file, "package");
    ASSERT_TRUE(file->commit());
  }
  EXPECT_EQ(owner_of(theirs), std::tuple(nobody, nogroup, S_IFREG | 0640));
  EXPECT_EQ(read_text(theirs), "package");

  // Root's file in a directory of nobody's, replaced by nobody.
  fs::permissions(scratch_.path(), fs::perms::others_exec, fs::perm_options::add);
  const fs::path own = scratch_ / "nobodys";
  fs::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), nobody, nogroup), 0);
  const fs::path roots = own / "roots.pkg";
  write_file(roots, {'o'});
  ASSERT_EQ(::chmod(roots.c_str(), 0604), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    if (::setgid(nogroup) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    auto file = OutputFile::open(roots);
    ::_exit(file && file->commit() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(owner_of(roots), std::tuple(nobody, nogroup, S_IFREG | 0604));
}

TEST_F(OutputFileTest, PathsThatCannotTakeAnOutputAreRefusedAtOnce) {
  const fs::path socket_path = scratch_ / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  fs::create_directory(scratch_ / "a-directory");
  fs::create_directory_symlink(scratch_ / "a-directory", scratch_ / "directory-link");
  fs::create_symlink(scratch_ / "loop", scratch_ / "loop");
  struct Case {
    fs::path path;
    int code;          // of an I/O error
    std::string text;  // of a refusal of the program's own
  };
  std::vector<Case> cases = {
      {"", ENOENT, {}},
      {scratch_ / "missing" / "mlp.pkg", ENOENT, {}},
      {scratch_.path() / "", EISDIR, {}},
      {scratch_ / "a-directory", EISDIR, {}},
      {scratch_ / "directory-link", EISDIR, {}},
      {scratch_ / "mlp.pkg" / "x", ENOTDIR, {}},
      {scratch_ / "loop" / "mlp.pkg", ELOOP, {}},
      {scratch_ / std::string(256, 'n'), ENAMETOOLONG, {}},
      {socket_path, 0, "a socket cannot take an output"},
  };
  // A block device node that no driver serves, so that nothing could be written into it even if it
  // were opened; making one takes root.
  if (::mknod((scratch_ / "block").c_str(), S_IFBLK | 0600, makedev(0, 0)) == 0)
    cases.push_back({scratch_ / "block", 0, "a block device cannot take an output"});
  for (const Case& c : cases) {
    const auto error = failure(OutputFile::open(c.path));
    ASSERT_TRUE(error) << c.path;
    if (c.code != 0) {
      ASSERT_EQ(error->kind(), Error::Kind::Io) << error->debug_string();
      EXPECT_EQ(error->os_error()->code(), c.code) << c.path;
      EXPECT_TRUE(error->to_string().starts_with("create " + c.path.string() + ": ")) << error->to_string();
    } else {
      EXPECT_EQ(error->to_string(), c.text);
    }
  }
  ::close(listener);
  EXPECT_TRUE(fs::is_empty(scratch_ / "a-directory"));
  EXPECT_EQ(read_text(target()), "old");
}

// A FIFO, reached directly or through a link, is written into: its reader gets the whole output once
// it is committed, and the FIFO and the link stay what they were.
TEST_F(OutputFileTest, FifoIsWrittenIntoNotReplaced) {
  const fs::path fifo = scratch_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, scratch_ / "fifo-link");
  for (const fs::path& path : {fifo, scratch_ / "fifo-link"}) {
    FifoReader reader(fifo);
    {
      auto file = OutputFile::open(path);
      ASSERT_TRUE(file) << file.error().debug_string();
      EXPECT_TRUE(file->in_place());
      write_through(*file, "package");
      ASSERT_TRUE(file->commit());
    }
    EXPECT_EQ(reader.finish(), "package") << path;
  }
  EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
  EXPECT_TRUE(S_ISLNK(mode_of(scratch_ / "fifo-link")));
  EXPECT_EQ(names_in(scratch_.path()), (std::vector<std::string>{"fifo", "fifo-link", "mlp.pkg"}));
}

// A character device refuses to be synced; that is no failure. The system's own null device is only
// reached through a link, which a wrong replacement would replace instead of the device; a node of
// the same device made here (which takes root) is written into directly.
TEST_F(OutputFileTest, CharacterDeviceIsWrittenIntoNotReplaced) {
  std::vector<fs::path> paths = {scratch_ / "null-link"};
  fs::create_symlink("/dev/null", paths[0]);
  if (::mknod((scratch_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) paths.push_back(scratch_ / "null");
  for (const fs::path& path : paths) {
    auto file = OutputFile::open(path);
    ASSERT_TRUE(file) << file.error().debug_string();
    EXPECT_TRUE(file->in_place()) << path;
    write_through(*file, "package");
    EXPECT_TRUE(file->commit()) << path;
  }
  EXPECT_TRUE(S_ISLNK(mode_of(paths[0])));
  if (paths.size() > 1) {
    EXPECT_TRUE(S_ISCHR(mode_of(paths[1])));
  }
}

// fsync is taken over here: it records, for the file it syncs, whether the target already named that
// file, which would mean that the data was renamed into place before it was on disk.
struct SyncWatch {
  fs::path target;
  bool armed = false;
  bool synced = false;          // the file that now has the target's name was synced
  bool renamed_before = false;  // ... after it already had that name
} sync_watch;

}  // namespace

extern "C" int fsync(int fd) {
  if (sync_watch.armed) {
    struct stat synced {};
    struct stat named {};
    if (::fstat(fd, &synced) == 0 && S_ISREG(synced.st_mode)) {
      sync_watch.synced = true;
      if (::stat(sync_watch.target.c_str(), &named) == 0 && named.st_ino == synced.st_ino &&
          named.st_dev == synced.st_dev)
        sync_watch.renamed_before = true;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

// Over a file at the path, and where nothing has the name yet.
TEST_F(OutputFileTest, NewFileIsSyncedBeforeItTakesTheName) {
  for (const fs::path& path : {target(), scratch_ / "new.pkg"}) {
    auto file = OutputFile::open(path);
    ASSERT_TRUE(file);
    write_through(*file, "new contents");
    sync_watch = SyncWatch{path, true};
    ASSERT_TRUE(file->commit());
    sync_watch.armed = false;
    EXPECT_TRUE(sync_watch.synced) << path << ": the new file was never synced";
    EXPECT_FALSE(sync_watch.renamed_before) << path << ": the new file was synced only after it took the name";
    EXPECT_EQ(read_text(path), "new contents");
  }
}

TEST(FileIdentity, TwoPathsNameOneFile) {
  ScratchDirectory scratch;
  fs::create_directory(scratch / "a");
  fs::create_directory_symlink(scratch / "a", scratch / "b");
  write_file(scratch / "a/file", {'f'});
  fs::create_hard_link(scratch / "a/file", scratch / "a/hard-link");
  fs::create_symlink(scratch / "a/file", scratch / "a/soft-link");
  struct Case {
    fs::path first;
    fs::path second;
    bool same;
  };
  const Case cases[] = {
      {scratch / "a/x", scratch / "a/x", true},
      {scratch / "a/x", scratch / "a/./x", true},
      {scratch / "a/x", scratch / "b/x", true},  // one directory through a link
      {scratch / "a/x", scratch / "a/../a/x", true},
      {scratch / "a/x", scratch / "a/y", false},
      {scratch / "a/x", scratch / "x", false},
      {scratch / "a/file", scratch / "a/hard-link", true},
      {scratch / "a/file", scratch / "a/soft-link", true},
      {scratch / "a/file", scratch / "b/../a/file", true},
      {scratch / "a/file", scratch / "a/x", false},
      {scratch / "new/x", scratch / "new/../new/x", true},  // directories not there yet
      {scratch / "new/x", scratch / "other/x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(file_identity(c.first) == file_identity(c.second), c.same) << c.first << " " << c.second;
}

// The streams a run's log lines and diagnostic go to are known by the file behind them, however an
// output path reaches it; a character device is not, since it takes an output in place.
TEST(FileIdentity, StandardStreams) {
  ScratchDirectory scratch;
  const fs::path log = scratch / "log";
  write_file(log, {});
  const int file = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  for (const int fd : {file, pipe_ends[1]}) {
    const fs::path link = scratch / ("fd-" + std::to_string(fd));
    fs::create_symlink("/proc/self/fd/" + std::to_string(fd), link);
    const std::optional<NamedFile> stream = stream_file("the standard output", fd);
    ASSERT_TRUE(stream) << fd;
    EXPECT_EQ(stream->name, "the standard output");
    EXPECT_EQ(stream->identity, file_identity(link)) << fd;
  }
  EXPECT_EQ(stream_file("x", file)->identity, file_identity(log));

  // A null device: a node made here where the test may make one, else the system's through a link.
  fs::path null = scratch / "null";
  if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) fs::create_symlink("/dev/null", null);
  const int device = ::open(null.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(device, 0);
  EXPECT_FALSE(stream_file("x", device));
  for (const int fd : {file, pipe_ends[0], pipe_ends[1], device}) ::close(fd);
  EXPECT_FALSE(stream_file("x", file)) << "a closed descriptor";
}

// The first output, in order, that is refused names itself and what it collides with.
TEST(FileIdentity, OutputPathChecks) {
  ScratchDirectory scratch;
  write_file(scratch / "config", {'c'});
  write_file(scratch / "log", {});
  // The roots of proc and sysfs share inode number 1 on two devices.
  fs::create_symlink("/proc", scratch / "proc-root");
  fs::create_symlink("/sys", scratch / "sys-root");
  struct stat proc {};
  struct stat sys {};
  ASSERT_EQ(::stat("/proc", &proc), 0);
  ASSERT_EQ(::stat("/sys", &sys), 0);
  ASSERT_EQ(proc.st_ino, sys.st_ino);
  ASSERT_NE(proc.st_dev, sys.st_dev);
  const std::vector<NamedPath> inputs = {{"IPU_CONFIG", scratch / "config"},
                                         {"the default device", scratch / "ipu0"},
                                         {"the proc root", scratch / "proc-root"}};
  std::vector<NamedFile> taken = named_files(inputs);
  // Standard output redirected into a file, which the link reaches as the program's own would.
  const int log = ::open((scratch / "log").c_str(), O_WRONLY | O_CLOEXEC);
  fs::create_symlink("/proc/self/fd/" + std::to_string(log), scratch / "stdout-link");
  taken.push_back(*stream_file("the standard output", log));
  struct Case {
    std::vector<NamedPath> outputs;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"A", scratch / "a"}, {"B", scratch / "b"}}, ""},
      {{{"A", scratch / "a"}, {"B", scratch / "./a"}}, "B names the same file as A"},
      {{{"A", scratch / "a"}, {"B", scratch / "b"}, {"C", scratch / "a"}}, "C names the same file as A"},
      {{{"A", scratch / "a"}, {"B", scratch / "config"}}, "B names the same file as IPU_CONFIG"},
      {{{"A", scratch / "ipu0"}}, "A names the same file as the default device"},
      {{{"A", scratch / "sys-root"}}, ""},
      {{{"A", scratch / "proc-root"}}, "A names the same file as the proc root"},
      {{{"A", scratch / "a"}, {"B", scratch / "log"}}, "B names the same file as the standard output"},
      {{{"A", scratch / "stdout-link"}}, "A names the same file as the standard output"},
  };
  for (const Case& c : cases) {
    const auto checked = check_output_paths(c.outputs, taken);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().debug_string();
    } else {
      ASSERT_FALSE(checked) << c.refusal;
      EXPECT_EQ(checked.error().to_string(), c.refusal);
    }
  }
  ::close(log);
}

// Once the work directory exists, an output that names it or a directory above it is refused, however
// its path reaches there; one beside it or below an unrelated directory is not.
TEST(FileIdentity, OutputNamingTheWorkDirectoryOrADirectoryAboveIt) {
  ScratchDirectory scratch;
  const fs::path work = scratch / "tmp/tolvane-mlp-7";
  fs::create_directories(work);
  fs::create_directory(scratch / "other");
  fs::create_directory_symlink(scratch / "tmp", scratch / "tmp-link");
  struct Case {
    fs::path output;
    bool refused;
  };
  const Case cases[] = {
      {work, true},
      {scratch / "tmp", true},
      {scratch.path(), true},
      {scratch / "tmp-link/tolvane-mlp-7", true},
      {scratch / "tmp-link", true},
      {scratch / "tmp/mlp.pkg", false},
      {scratch / "tmp/tolvane-mlp-70", false},
      {scratch / "other", false},
  };
  for (const Case& c : cases) {
    const std::vector<NamedPath> outputs = {{"A", scratch / "a"}, {"IPU_MLP_PACKAGE", c.output}};
    const auto checked = check_work_directory(outputs, work);
    if (!c.refused) {
      EXPECT_TRUE(checked) << c.output << ": " << checked.error().debug_string();
    } else {
      ASSERT_FALSE(checked) << c.output;
      EXPECT_EQ(checked.error().to_string(), "IPU_MLP_PACKAGE names the work directory or a directory above it");
    }
  }
}

// A bind mount shows the work directory under another path that no link leads to; only its identity
// tells. The mount lives in a mount namespace of a child's own, which takes root.
TEST(FileIdentity, WorkDirectoryReachedThroughABindMount) {
  ScratchDirectory scratch;
  const fs::path work = scratch / "tmp/tolvane-mlp-7";
  fs::create_directories(work);
  fs::create_directory(scratch / "bound");
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((scratch / "tmp").c_str(), (scratch / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    const std::vector<NamedPath> through_mount = {{"IPU_MLP_PACKAGE", scratch / "bound/tolvane-mlp-7"}};
    const std::vector<NamedPath> beside = {{"IPU_MLP_PACKAGE", scratch / "bound/mlp.pkg"}};
    ::_exit(!check_work_directory(through_mount, work) && check_work_directory(beside, work) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
