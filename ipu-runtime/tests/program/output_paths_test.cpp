// Output paths: each is walked once, and what the walk found is checked: files are compared by
// identity however a path reaches them; nothing in /proc or /sys is replaced and only a descriptor's
// pipe, FIFO or device there, open for writing, is written into; a descriptor the caller did not open
// is never reached; a stranger's entry in a shared directory is neither replaced, followed nor
// entered; once the work directory exists, an output whose name leads to it or above it is refused.

#include "hestrel/output_paths.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hestrel/output_file.hpp"
#include "program/open_output.hpp"
#include "program/program_child.hpp"
#include "support/failure.hpp"
#include "support/program_support.hpp"

using ipu_runtime::Error;
using ipu_runtime::hestrel::check_work_directory;
using ipu_runtime::hestrel::Descriptor;
using ipu_runtime::hestrel::file_identity;
using ipu_runtime::hestrel::named_files;
using ipu_runtime::hestrel::NamedFile;
using ipu_runtime::hestrel::NamedPath;
using ipu_runtime::hestrel::open_descriptors;
using ipu_runtime::hestrel::OutputFile;
using ipu_runtime::hestrel::resolve_output;
using ipu_runtime::hestrel::resolve_outputs;
using ipu_runtime::hestrel::stream_file;
using ipu_runtime::testing::access_acl;
using ipu_runtime::testing::acl_group_obj;
using ipu_runtime::testing::acl_mask;
using ipu_runtime::testing::acl_named_group;
using ipu_runtime::testing::acl_named_user;
using ipu_runtime::testing::acl_of;
using ipu_runtime::testing::acl_no_id;
using ipu_runtime::testing::acl_other;
using ipu_runtime::testing::acl_user_obj;
using ipu_runtime::testing::Identity;
using ipu_runtime::testing::namespace_trace;
using ipu_runtime::testing::namespaces_of_4242;
using ipu_runtime::testing::open_output;
using ipu_runtime::testing::owned_directory;
using ipu_runtime::testing::owned_scratch;
using ipu_runtime::testing::ProcView;
using ipu_runtime::testing::read_text;
using ipu_runtime::testing::run_as;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::set_access_acl;
using ipu_runtime::testing::subordinate_overflow;
using ipu_runtime::testing::wide_map_of_root;
using ipu_runtime::testing::write_file;
using ipu_runtime_testing::failure;
namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// The refusal of a single output "IPU_MLP_PACKAGE" at `path`, with nothing else to compare it with;
// empty when it is accepted.
std::string refusal(const fs::path& path) {
  const auto resolved = resolve_output({"IPU_MLP_PACKAGE", path}, {}, open_descriptors());
  if (resolved) return {};
  EXPECT_EQ(resolved.error().where(), "checking the output paths") << resolved.error().debug_string();
  return resolved.error().to_string();
}

// The lowest descriptor not open now.
int free_descriptor() {
  int fd = 3;
  while (::fcntl(fd, F_GETFD) >= 0) ++fd;
  return fd;
}

std::string descriptor_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The refusal of an output whose way passes `entry`, which belongs to nobody, in a shared directory.
std::string stranger(const fs::path& entry) {
  return "IPU_MLP_PACKAGE reaches " + entry.string() + ", an entry of another user (uid 65534) in a shared directory";
}

struct PathCase {
  fs::path path;
  std::string refusal;  // empty: accepted
};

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
TEST(OutputPaths, FilesTakenOrNamedByAnEarlierOutputAreRefused) {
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
  // Standard output redirected into a file, which a link reaches as the program's own would.
  const int log = ::open((scratch / "log").c_str(), O_WRONLY | O_CLOEXEC);
  fs::create_symlink(descriptor_link(log), scratch / "stdout-link");
  taken.push_back(*stream_file("the standard output", log));
  fs::create_symlink(scratch / "a", scratch / "link-to-a");
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  const std::string checking = "checking the output paths";
  struct Case {
    std::vector<NamedPath> outputs;
    std::string where;  // empty: accepted
    std::string text;
  };
  std::vector<Case> cases = {
      {{{"A", scratch / "a"}, {"B", scratch / "b"}}, "", ""},
      {{{"A", scratch / "a"}, {"B", scratch / "./a"}}, checking, "B names the same file as A"},
      {{{"A", scratch / "a"}, {"B", scratch / "b"}, {"C", scratch / "a"}}, checking, "C names the same file as A"},
      {{{"A", scratch / "link-to-a"}, {"B", scratch / "a"}}, "", ""},  // the link is replaced, not a
      {{{"A", scratch / "a"}, {"B", scratch / "config"}}, checking, "B names the same file as IPU_CONFIG"},
      {{{"A", scratch / "ipu0"}}, checking, "A names the same file as the default device"},
      {{{"A", scratch / "proc-root"}}, checking, "A names the same file as the proc root"},
      {{{"A", scratch / "sys-root"}},
       "writing A " + ipu_runtime::hestrel::quote_path(scratch / "sys-root"),
       "create " + (scratch / "sys-root").string() + ": Is a directory (os error 21)"},
      {{{"A", scratch / "a"}, {"B", scratch / "log"}}, checking, "B names the same file as the standard output"},
      {{{"A", scratch / "stdout-link"}}, checking, "A names the same file as the standard output"},
      {{{"A", scratch / "fifo"}, {"B", scratch / "fifo"}}, checking, "B names the same file as A"},
  };
  // A character device takes each output in place: two outputs may name one, but not one the run reads.
  // Making device nodes takes root.
  const fs::path null = scratch / "null";
  const fs::path device = scratch / "device";
  if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
      ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    taken.push_back(named_files(std::vector<NamedPath>{{"the device", device}}).front());
    fs::create_symlink(null, scratch / "null-link");
    cases.push_back({{{"A", null}, {"B", scratch / "null-link"}, {"C", null}}, "", ""});
    cases.push_back({{{"A", null}, {"B", device}}, checking, "B names the same file as the device"});
  }
  for (const Case& c : cases) {
    const auto resolved = resolve_outputs(c.outputs, taken, open_descriptors());
    if (c.where.empty()) {
      EXPECT_TRUE(resolved) << resolved.error().debug_string();
    } else {
      ASSERT_FALSE(resolved) << c.text;
      EXPECT_EQ(resolved.error().where(), c.where);
      EXPECT_EQ(resolved.error().to_string(), c.text);
    }
  }
  ::close(log);
}

// Nothing in /proc or /sys is replaced, whether the path lies there or a link leads there; a regular
// file on a descriptor is refused with a hint, and only a descriptor's pipe open for writing is
// written into. No path
// reaches a descriptor that was not open before the outputs were resolved. Every link stays a link.
TEST(OutputPaths, LinksIntoProcAndSys) {
  ScratchDirectory scratch;
  write_file(scratch / "file", {'f'});
  fs::create_directory(scratch / "dir");
  const int file = ::open((scratch / "file").c_str(), O_RDONLY | O_CLOEXEC);
  const int directory = ::open((scratch / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const int closed = free_descriptor();
  const std::string give_own_path = "; give the file's own path";
  struct Case {
    std::string link_to;
    std::string refusal;
  };
  std::vector<Case> cases = {
      {"/proc/self/status", "IPU_MLP_PACKAGE leads into /proc or /sys, where no file is replaced"},
      {"/proc/self/exe", "IPU_MLP_PACKAGE names a regular file through a link in /proc" + give_own_path},
      {descriptor_link(file), "IPU_MLP_PACKAGE names a regular file through descriptor " + std::to_string(file) +
                                  give_own_path},
      {descriptor_link(closed), "IPU_MLP_PACKAGE leads to descriptor " + std::to_string(closed) +
                                    ", which its caller did not open"},
      {descriptor_link(closed) + "/x", "IPU_MLP_PACKAGE leads to descriptor " + std::to_string(closed) +
                                           ", which its caller did not open"},
      {descriptor_link(directory) + "/x", "IPU_MLP_PACKAGE reaches a directory through descriptor " +
                                              std::to_string(directory) + "; give the directory's own path"},
      // The run would be the pipe's only reader, and would wait for ever once it is full.
      {descriptor_link(pipe_ends[0]), "IPU_MLP_PACKAGE leads to descriptor " + std::to_string(pipe_ends[0]) +
                                          ", which is not open for writing"},
      {"/proc/self/cwd/x",
       "IPU_MLP_PACKAGE reaches a directory through a link in /proc; give the directory's own path"},
      {"/proc/self/no-such-file", "IPU_MLP_PACKAGE leads into /proc or /sys, where no file is replaced"},
  };
  for (const char* file_in_sys : {"/sys/kernel/uevent_seqnum", "/sys/kernel/no-such-file"})
    if (fs::exists(fs::path(file_in_sys).parent_path()))
      cases.push_back({file_in_sys, "IPU_MLP_PACKAGE leads into /proc or /sys, where no file is replaced"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path link = scratch / ("link-" + std::to_string(i));
    fs::create_symlink(cases[i].link_to, link);
    EXPECT_EQ(refusal(link), cases[i].refusal) << cases[i].link_to;
    EXPECT_TRUE(fs::is_symlink(link)) << cases[i].link_to;
  }
  // The paths themselves, without a link of ours.
  EXPECT_EQ(refusal("/proc/self/status"), "IPU_MLP_PACKAGE leads into /proc or /sys, where no file is replaced");
  EXPECT_EQ(refusal(descriptor_link(closed)),
            "IPU_MLP_PACKAGE leads to descriptor " + std::to_string(closed) + ", which its caller did not open");
  EXPECT_EQ(read_text(scratch / "file"), "f");

  // The pipe's write end takes the output in place, through a link to its descriptor.
  const fs::path pipe_link = scratch / "pipe-link";
  fs::create_symlink(descriptor_link(pipe_ends[1]), pipe_link);
  auto output = open_output(pipe_link);
  ASSERT_TRUE(output) << output.error().debug_string();
  EXPECT_TRUE(output->in_place());
  auto stream = output->stream();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->write_all({reinterpret_cast<const uint8_t*>("pkg"), 3}));
  ASSERT_TRUE(stream->close());
  ASSERT_TRUE(output->commit());
  char received[4] = {};
  EXPECT_EQ(::read(pipe_ends[0], received, sizeof received), 3);
  EXPECT_EQ(std::string(received, 3), "pkg");
  EXPECT_TRUE(fs::is_symlink(pipe_link));
  for (const int fd : {file, directory, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

// A FIFO or device is opened as the entry that was resolved: another FIFO put at its name since is
// refused, and a link put there is not followed.
TEST(OutputPaths, WhatIsOpenedInPlaceIsWhatWasResolved) {
  ScratchDirectory scratch;
  const fs::path fifo = scratch / "fifo";
  const fs::path other = scratch / "other";
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
  for (const bool link : {false, true}) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto resolved = resolve_output({"IPU_MLP_PACKAGE", fifo}, {}, open_descriptors());
    ASSERT_TRUE(resolved) << resolved.error().debug_string();
    ASSERT_TRUE(resolved->in_place);
    // Moved away rather than removed, so that the new FIFO cannot reuse its inode.
    fs::rename(fifo, scratch / ("resolved-" + std::to_string(link)));
    if (link)
      fs::create_symlink(other, fifo);
    else
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader on what the name leads to now, so that no open waits.
    ipu_runtime::testing::FifoReader reader(link ? other : fifo);
    const auto error = failure(OutputFile::open(*std::move(resolved)));
    ASSERT_TRUE(error) << link;
    if (link) {
      ASSERT_NE(error->os_error(), nullptr) << error->debug_string();
      EXPECT_EQ(error->os_error()->code(), ELOOP);
    } else {
      EXPECT_EQ(error->to_string(), "output path changed while it was opened");
    }
    EXPECT_EQ(reader.finish(), "");
    fs::remove(fifo);
  }
}

// In a directory that its group or others may write, sticky or not, nothing at the output's name or
// on its way that belongs to another user is taken over, followed or entered, unless it belongs to
// the directory's owner; the refusal names the entry and its owner. Setting owners takes root.
TEST(OutputPaths, SharedDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files takes root";
  ScratchDirectory scratch;
  const fs::path root = fs::canonical(scratch.path());
  const auto directory = [&](const std::string& name, mode_t mode, uid_t owner, gid_t group) {
    return owned_directory(root / name, mode, owner, group);
  };
  const auto owned = [](const fs::path& path, uid_t owner) {
    EXPECT_EQ(::lchown(path.c_str(), owner, owner == 0 ? 0 : nogroup), 0) << path;
    return path;
  };
  const fs::path shared = directory("shared", 01777, 0, 0);
  const fs::path group_shared = directory("group-shared", 01770, 0, 0);
  const fs::path open = directory("open", 0777, 0, 0);
  const fs::path group_open = directory("group-open", 0770, 0, nogroup);
  const fs::path private_sticky = directory("private-sticky", 01755, 0, 0);
  const fs::path theirs = directory("theirs", 01777, nobody, nogroup);
  const fs::path own = directory("shared/own", 0755, 0, 0);
  const fs::path nobodys = directory("shared/nobodys", 0755, nobody, nogroup);
  fs::create_directory(root / "elsewhere");
  ASSERT_EQ(::mknod((root / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);

  for (const fs::path& in : {shared, group_shared, open, group_open, private_sticky, nobodys}) {
    write_file(in / "planted.pkg", {'p'});
    owned(in / "planted.pkg", nobody);
  }
  for (const fs::path& in : {shared, group_open}) {
    ASSERT_EQ(::mkfifo((in / "fifo").c_str(), 0666), 0);
    owned(in / "fifo", nobody);
    fs::create_symlink(root / "null", in / "link");
    owned(in / "link", nobody);
  }
  fs::create_directory_symlink(root / "elsewhere", shared / "directory-link");
  owned(shared / "directory-link", nobody);
  write_file(shared / "own.pkg", {'o'});
  write_file(theirs / "owners.pkg", {'o'});
  owned(theirs / "owners.pkg", nobody);

  const PathCase cases[] = {
      {shared / "planted.pkg", stranger(shared / "planted.pkg")},
      {shared / "fifo", stranger(shared / "fifo")},
      {shared / "link", stranger(shared / "link")},
      {shared / "directory-link/x.pkg", stranger(shared / "directory-link")},
      {shared / "nobodys/planted.pkg", stranger(nobodys)},
      {shared / "nobodys/new.pkg", stranger(nobodys)},
      {group_shared / "planted.pkg", stranger(group_shared / "planted.pkg")},
      {open / "planted.pkg", stranger(open / "planted.pkg")},
      {group_open / "planted.pkg", stranger(group_open / "planted.pkg")},
      {group_open / "fifo", stranger(group_open / "fifo")},
      {group_open / "link", stranger(group_open / "link")},
      {shared / "own.pkg", ""},
      {shared / "new.pkg", ""},
      {shared / "own/new.pkg", ""},
      {private_sticky / "planted.pkg", ""},
      {theirs / "owners.pkg", ""},
  };
  for (const PathCase& c : cases) EXPECT_EQ(refusal(c.path), c.refusal) << c.path;
  EXPECT_EQ(read_text(shared / "planted.pkg"), "p");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(shared / "fifo")));
  EXPECT_TRUE(fs::is_symlink(shared / "link"));
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

constexpr uid_t user = 4242;
constexpr uid_t another_user = 4343;

// The refusal of an output at `path`, as `refusal` gives it; when it is accepted, "package" is written
// through it, as a run would write the package.
std::string written_or_refused(const fs::path& path) {
  std::string refused = refusal(path);
  if (!refused.empty()) return refused;
  auto file = open_output(path);
  if (!file) return file.error().debug_string();
  auto stream = file->stream();
  const std::string_view text = "package";
  if (!stream || !stream->write_all({reinterpret_cast<const uint8_t*>(text.data()), text.size()}) ||
      !stream->close() || !file->commit())
    return "cannot write " + path.string();
  return {};
}

// Whether each case's path is refused as it should be by a child that has taken `identity`.
void check_as(const Identity& identity, std::span<const PathCase> cases,
              std::string (*outcome)(const fs::path&) = refusal) {
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    const auto seen = run_as(identity, [&] { return outcome(c.path); });
    if (!seen) GTEST_SKIP() << "the kernel refuses a user namespace here";
    EXPECT_EQ(*seen, c.refusal);
  }
}

// In a user namespace whose root is the run's user, root and every other user outside show as the
// overflow uid: another user's entries in root's shared directory look like the directory owner's own.
// Two owners that the namespace cannot map are never the same owner, so those entries are refused; the
// run's own, and a new name, are not.
TEST(OutputPaths, SharedDirectoryInAUserNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  ScratchDirectory scratch;
  const fs::path root = owned_scratch(scratch, user);
  const fs::path shared = owned_directory(root / "shared", 01777, 0, 0);
  const fs::path nobodys = owned_directory(shared / "nobodys", 0755, nobody, nogroup);
  write_file(shared / "planted.pkg", {'p'});
  ASSERT_EQ(::chown((shared / "planted.pkg").c_str(), nobody, nogroup), 0);
  fs::create_symlink(root / "elsewhere.pkg", shared / "link");
  ASSERT_EQ(::lchown((shared / "link").c_str(), another_user, another_user), 0);
  write_file(shared / "own.pkg", {'o'});
  ASSERT_EQ(::chown((shared / "own.pkg").c_str(), user, user), 0);

  const PathCase cases[] = {
      {shared / "planted.pkg", stranger(shared / "planted.pkg")},
      {shared / "link", stranger(shared / "link")},
      {nobodys / "new.pkg", stranger(nobodys)},
      {shared / "own.pkg", ""},
      {shared / "new.pkg", ""},
  };
  for (const Identity& identity : namespaces_of_4242()) {
    SCOPED_TRACE(namespace_trace(identity));
    check_as(identity, cases);
  }
  EXPECT_EQ(read_text(shared / "planted.pkg"), "p");
  EXPECT_FALSE(fs::exists(root / "elsewhere.pkg"));
}

// Run as the namespace's overflow uid (65534), in a wide map whose root is root, with the host's /proc
// or none, and in a map of that user alone ("65534 4242 1"), the run's entries show as the same uid as
// those of users outside; the kernel tells them apart. In root's shared directory, another user's
// file, link or FIFO is refused, and nothing is written into the FIFO; the run's own file and a new
// name take the output.
TEST(OutputPaths, SharedDirectoryOfARunAsTheOverflowUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  const auto as_overflow_uid = [](const char* uid_map, ProcView proc) {
    return Identity{.user = user, .own_user_namespace = true, .uid_map = uid_map, .inside = nobody, .proc = proc};
  };
  struct Run {
    Identity identity;
    uid_t run_outside;  // the namespace's 65534
  };
  const Run runs[] = {
      {as_overflow_uid(wide_map_of_root, ProcView::Host), subordinate_overflow},
      {as_overflow_uid(wide_map_of_root, ProcView::Covered), subordinate_overflow},
      {as_overflow_uid("65534 4242 1", ProcView::Host), user},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(namespace_trace(run.identity));
    // In /tmp, the run's own: root's entries there show as the overflow uid where the map has no root.
    ScratchDirectory scratch;
    const fs::path root = owned_scratch(scratch, run.run_outside);
    const fs::path shared = owned_directory(root / "shared", 01777, 0, 0);
    const auto theirs = [&](const fs::path& path) {
      EXPECT_EQ(::lchown(path.c_str(), another_user, another_user), 0) << path;
      return path;
    };
    write_file(shared / "theirs.pkg", {'t'});
    theirs(shared / "theirs.pkg");
    fs::create_symlink(root / "elsewhere.pkg", shared / "link");
    theirs(shared / "link");
    ASSERT_EQ(::mkfifo((shared / "fifo").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((shared / "fifo").c_str(), 0666), 0);
    theirs(shared / "fifo");
    write_file(shared / "own.pkg", {'o'});
    ASSERT_EQ(::chown((shared / "own.pkg").c_str(), run.run_outside, run.run_outside), 0);
    ipu_runtime::testing::FifoReader reader(shared / "fifo");
    // Where /proc cannot tell a path, a refusal names the entry.
    const auto refused = [&](const std::string& name) {
      return stranger(run.identity.proc == ProcView::Covered ? fs::path(name) : shared / name);
    };

    const PathCase cases[] = {
        {shared / "theirs.pkg", refused("theirs.pkg")},
        {shared / "link", refused("link")},
        {shared / "fifo", refused("fifo")},
        {shared / "own.pkg", ""},
        {shared / "new.pkg", ""},
    };
    check_as(run.identity, cases, written_or_refused);
    EXPECT_EQ(reader.finish(), "");
    EXPECT_EQ(read_text(shared / "theirs.pkg"), "t");
    EXPECT_EQ(read_text(shared / "own.pkg"), "package");
    EXPECT_EQ(read_text(shared / "new.pkg"), "package");
    EXPECT_FALSE(fs::exists(root / "elsewhere.pkg"));
  }
}

// The file at an output's name passes its access ACL on to the new file. In a user namespace, one whose
// ACL names a user or a group that the namespace cannot map (shown as -1) could not be set again as it
// was: the output is refused before any work, naming its path, also where the file has one link in a
// shared directory. An ACL entry shown as the overflow uid names an id that the namespace maps (the
// wide map's 65534, a subordinate uid outside; under `unshare -r` that uid is outside and shows as -1).
// An ACL that names only ids the namespace maps, and a file that passes nothing on (a link at the name,
// which is replaced; a file with another link in a shared directory), are accepted; outside a
// namespace every id is mapped.
TEST(OutputPaths, AclNamingAnIdOutsideTheUserNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  ScratchDirectory scratch;
  const fs::path root = owned_scratch(scratch, user);
  const fs::path shared = owned_directory(root / "shared", 01777, user, user);
  const auto file_with_acl = [&](const fs::path& path, uint16_t tag, uint32_t id) {
    write_file(path, {'o'});
    EXPECT_EQ(::chown(path.c_str(), user, user), 0);
    EXPECT_TRUE(set_access_acl(path, access_acl({{acl_user_obj, 6, acl_no_id},
                                                  {tag, 6, id},
                                                  {acl_group_obj, 4, acl_no_id},
                                                  {acl_mask, 6, acl_no_id},
                                                  {acl_other, 0, acl_no_id}})))
        << path << ": " << std::strerror(errno);
    return path;
  };
  const fs::path user_outside = file_with_acl(root / "user-outside.pkg", acl_named_user, another_user);
  const fs::path group_outside = file_with_acl(root / "group-outside.pkg", acl_named_group, another_user);
  const fs::path overflow = file_with_acl(root / "overflow.pkg", acl_named_user, subordinate_overflow);
  const fs::path run_user = file_with_acl(root / "run-user.pkg", acl_named_user, user);
  const fs::path one_link = file_with_acl(shared / "one-link.pkg", acl_named_user, another_user);
  const fs::path two_links = file_with_acl(shared / "two-links.pkg", acl_named_user, another_user);
  fs::create_hard_link(two_links, shared / "another-link");
  fs::create_symlink(user_outside, root / "link.pkg");
  const auto outside = [](const fs::path& path) {
    return "IPU_MLP_PACKAGE names " + path.string() +
           ", whose access ACL names a user or group outside this user namespace";
  };

  for (const Identity& identity : namespaces_of_4242()) {
    SCOPED_TRACE(namespace_trace(identity));
    const bool wide = !identity.uid_map.empty();
    const PathCase cases[] = {
        {user_outside, outside(user_outside)},
        {group_outside, outside(group_outside)},
        {overflow, wide ? "" : outside(overflow)},
        {one_link, outside(one_link)},
        {run_user, ""},
        {two_links, ""},
        {root / "link.pkg", ""},
    };
    check_as(identity, cases);
  }
  // On the host, in a directory of its own.
  ScratchDirectory roots;
  fs::copy_file(user_outside, roots / "user-outside.pkg");
  ASSERT_TRUE(set_access_acl(roots / "user-outside.pkg", acl_of(user_outside)));
  EXPECT_EQ(refusal(roots / "user-outside.pkg"), "");
}

// Once the work directory exists, an output whose name now leads to it or to a directory above it is
// refused, however its path reaches there; one beside it or below an unrelated directory is not. Each
// output is opened before the work directory is made, as the run does.
TEST(OutputPaths, OutputNamingTheWorkDirectoryOrADirectoryAboveIt) {
  struct Case {
    std::string output;  // below the scratch directory, which holds "tmp" and a link "tmp-link" to it
    bool tmp_exists;     // whether "tmp" is there when the output is opened
    bool refused;
  };
  const Case cases[] = {
      {"tmp/tolvane-mlp-7", true, true},
      {"tmp", false, true},
      {"tmp-link", false, true},
      {"tmp-link/tolvane-mlp-7", true, true},
      {"tmp/mlp.pkg", true, false},
      {"tmp/tolvane-mlp-70", true, false},
      {"other", false, false},
  };
  for (const Case& c : cases) {
    ScratchDirectory scratch;
    fs::create_directory_symlink(scratch / "tmp", scratch / "tmp-link");
    if (c.tmp_exists) fs::create_directory(scratch / "tmp");
    auto output = open_output(scratch / c.output);
    ASSERT_TRUE(output) << c.output << ": " << output.error().debug_string();
    const fs::path work = scratch / "tmp/tolvane-mlp-7";
    fs::create_directories(work);
    const Descriptor held(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<NamedFile> replaced = {{"A", file_identity(scratch / "a")}};
    if (const auto identity = output->replaced_file()) replaced.push_back({"IPU_MLP_PACKAGE", *identity});
    const auto checked = check_work_directory(replaced, held.get());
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
TEST(OutputPaths, WorkDirectoryReachedThroughABindMount) {
  ScratchDirectory scratch;
  fs::create_directories(scratch / "tmp");
  fs::create_directory(scratch / "bound");
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((scratch / "tmp").c_str(), (scratch / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    auto through_mount = open_output(scratch / "bound/tolvane-mlp-7");
    auto beside = open_output(scratch / "bound/mlp.pkg");
    if (!through_mount || !beside) ::_exit(2);
    const fs::path work = scratch / "tmp/tolvane-mlp-7";
    fs::create_directory(work);
    const Descriptor held(::open(work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto identity = through_mount->replaced_file();
    const bool refused = identity && !check_work_directory({{{"IPU_MLP_PACKAGE", *identity}}}, held.get());
    const bool accepted = !beside->replaced_file();
    ::_exit(refused && accepted ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
