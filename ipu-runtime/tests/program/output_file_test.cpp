// Output files: a regular file or nothing at the path is replaced whole or not at all (the target
// changes only at a commit, a failure leaves neither a changed target nor a temporary file, a link at
// the target is replaced, not followed); a character device or FIFO, also behind a link, is written
// into; what can take no output is refused when the file is opened.

#include "hestrel/output_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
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

#include "program/open_output.hpp"
#include "program/program_child.hpp"
#include "support/failure.hpp"
#include "support/program_support.hpp"

using ipu_runtime::Error;
using ipu_runtime::hestrel::OutputFile;
using ipu_runtime::testing::access_acl;
using ipu_runtime::testing::acl_group_obj;
using ipu_runtime::testing::acl_mask;
using ipu_runtime::testing::acl_named_user;
using ipu_runtime::testing::acl_no_id;
using ipu_runtime::testing::acl_of;
using ipu_runtime::testing::acl_other;
using ipu_runtime::testing::acl_user_obj;
using ipu_runtime::testing::acl_with_a_named_user;
using ipu_runtime::testing::FifoReader;
using ipu_runtime::testing::open_output;
using ipu_runtime::testing::mode_of;
using ipu_runtime::testing::Identity;
using ipu_runtime::testing::names_in;
using ipu_runtime::testing::namespace_trace;
using ipu_runtime::testing::namespaces_of_4242;
using ipu_runtime::testing::owned_directory;
using ipu_runtime::testing::owned_scratch;
using ipu_runtime::testing::read_text;
using ipu_runtime::testing::run_as;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::set_access_acl;
using ipu_runtime::testing::subordinate_overflow;
using ipu_runtime::testing::write_file;
using ipu_runtime_testing::failure;
namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

void write_through(const OutputFile& file, std::string_view text) {
  auto stream = file.stream();
  ASSERT_TRUE(stream) << stream.error().debug_string();
  ASSERT_TRUE(stream->write_all({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  ASSERT_TRUE(stream->close());
}

class OutputFileTest : public ::testing::Test {
 protected:
  OutputFileTest() { write_file(target(), {'o', 'l', 'd'}); }
  fs::path target() const { return scratch_ / "mlp.pkg"; }
  ScratchDirectory scratch_;
};

TEST_F(OutputFileTest, TargetChangesOnlyAtTheCommit) {
  auto file = open_output(target());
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
    auto file = open_output(target());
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
    auto file = open_output(target());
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
  auto file = open_output(later);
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
    auto file = open_output(c.link);
    ASSERT_TRUE(file) << c.link << ": " << file.error().debug_string();
    write_through(*file, "package");
    ASSERT_TRUE(file->commit()) << c.link;
    EXPECT_FALSE(fs::is_symlink(c.link)) << c.link;
    EXPECT_EQ(read_text(c.link), "package") << c.link;
  }
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(nothing)));
}

// A replaced regular file keeps its permission bits, but not set-user-ID, set-group-ID or sticky; a new
// file, or one that replaces a link, gets 0644 less the umask.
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
      {scratch_ / "set-ids.pkg", 06755, 0755},
      {scratch_ / "sticky.pkg", 01644, 0644},
      {scratch_ / "new.pkg", 0, 0640},
      {scratch_ / "link.pkg", 0, 0640},
  };
  const mode_t mask = ::umask(027);
  for (const Case& c : cases) {
    if (c.before != 0) {
      write_file(c.path, {'o'});
      fs::permissions(c.path, static_cast<fs::perms>(c.before));
    }
    auto file = open_output(c.path);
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
    auto file = open_output(theirs);
    ASSERT_TRUE(file);
    write_through(*file, "package");
    ASSERT_TRUE(file->commit());
  }
  EXPECT_EQ(owner_of(theirs), std::tuple(nobody, nogroup, S_IFREG | 0640));
  EXPECT_EQ(read_text(theirs), "package");

  // Root's files in a directory of nobody's, replaced by nobody: the new file keeps the old group
  // where nobody belongs to it.
  fs::permissions(scratch_.path(), fs::perms::others_exec, fs::perm_options::add);
  const fs::path own = scratch_ / "nobodys";
  fs::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), nobody, nogroup), 0);
  constexpr gid_t shared_group = 4242;
  struct Case {
    std::string name;
    gid_t old_group;
    std::vector<gid_t> nobodys_groups;  // supplementary
    gid_t new_group;
  };
  const Case cases[] = {
      {"roots.pkg", 0, {}, nogroup},
      {"shared-group.pkg", shared_group, {shared_group}, shared_group},
  };
  for (const Case& c : cases) {
    const fs::path roots = own / c.name;
    write_file(roots, {'o'});
    ASSERT_EQ(::chown(roots.c_str(), 0, c.old_group), 0);
    ASSERT_EQ(::chmod(roots.c_str(), 0604), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
      if (::setgroups(c.nobodys_groups.size(), c.nobodys_groups.data()) != 0 || ::setgid(nogroup) != 0 ||
          ::setuid(nobody) != 0)
        ::_exit(2);
      auto file = open_output(roots);
      ::_exit(file && file->commit() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " " << status;
    EXPECT_EQ(owner_of(roots), std::tuple(nobody, c.new_group, S_IFREG | 0604)) << c.name;
  }
}

// Takes CAP_FOWNER away from this process for good: it may then change the mode and the ACL of its
// own files only.
bool drop_fowner() {
  if (::prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  constexpr uint32_t fowner = 1u << CAP_FOWNER;
  data[0].effective &= ~fowner;
  data[0].permitted &= ~fowner;
  data[0].inheritable &= ~fowner;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A service that may give files away (CAP_CHOWN) but not change other users' files (no CAP_FOWNER)
// replaces nobody's files: the mode and the access ACL are set while the new file is still its own,
// the owner last, so nothing fails and the ACL's named user keeps access.
TEST_F(OutputFileTest, ModeAclAndOwnerPassOnWithoutCapFowner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners takes root";
  const std::vector<char> acl = acl_with_a_named_user();
  struct Case {
    std::string name;
    bool with_acl;
    mode_t mode;  // after the ACL is set
  };
  const Case cases[] = {{"plain.pkg", false, 0640}, {"acl.pkg", true, 0660}};
  for (const Case& c : cases) {
    const fs::path path = scratch_ / c.name;
    write_file(path, {'o'});
    ASSERT_EQ(::chown(path.c_str(), nobody, nogroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (c.with_acl && !set_access_acl(path, acl))
      GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
    ASSERT_EQ(mode_of(path), S_IFREG | c.mode);
    const pid_t writer = ::fork();
    if (writer == 0) {
      if (!drop_fowner()) ::_exit(77);
      // Without CAP_FOWNER root may not change the mode of nobody's file.
      if (::chmod(path.c_str(), 0644) == 0 || errno != EPERM) ::_exit(77);
      auto file = open_output(path);
      if (!file) ::_exit(2);
      write_through(*file, "package");
      const auto committed = file->commit();
      if (!committed) std::fprintf(stderr, "%s\n", committed.error().debug_string().c_str());
      ::_exit(committed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "CAP_FOWNER cannot be dropped here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(std::tuple(after.st_uid, after.st_gid, after.st_mode), std::tuple(nobody, nogroup, S_IFREG | c.mode))
        << c.name;
    EXPECT_EQ(read_text(path), "package") << c.name;
    EXPECT_EQ(acl_of(path), c.with_acl ? acl : std::vector<char>{}) << c.name;
  }
}

// Where the new file cannot be unnamed, it has a name from the start: nobody else may read it until
// it takes its final mode at the commit, the replaced file's or a new file's.
TEST_F(OutputFileTest, NamedTemporaryIsPrivateUntilTheCommit) {
  OutputFile::use_named_temporaries_for_testing(true);
  const mode_t mask = ::umask(022);
  struct Case {
    std::string name;
    mode_t before;  // of a regular file at the path; 0 for none
    mode_t after;
  };
  const Case cases[] = {{"shared.pkg", 0664, 0664}, {"new.pkg", 0, 0644}};
  for (const Case& c : cases) {
    const fs::path path = scratch_ / c.name;
    if (c.before != 0) {
      write_file(path, {'o'});
      ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    }
    auto file = open_output(path);
    ASSERT_TRUE(file) << file.error().debug_string();
    std::vector<std::string> temporaries;
    for (const std::string& name : names_in(scratch_.path()))
      if (name.starts_with("." + c.name + ".hestrel-")) temporaries.push_back(name);
    ASSERT_EQ(temporaries.size(), 1u) << c.name;
    EXPECT_EQ(mode_of(scratch_ / temporaries[0]), S_IFREG | 0600) << c.name;
    write_through(*file, "package");
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(mode_of(path), S_IFREG | c.after) << c.name;
    EXPECT_EQ(read_text(path), "package");
    EXPECT_FALSE(fs::exists(scratch_ / temporaries[0]));
  }
  ::umask(mask);
  OutputFile::use_named_temporaries_for_testing(false);
}

// In a shared directory, only the file found at the output's name when its path was resolved passes
// on its mode and ACL. A file renamed onto the name while the run works, whoever it belongs to (a
// stranger, the directory's owner, the run's user itself), is replaced by a new file of the run's own,
// with a new file's mode and no ACL: a member of a group directory could otherwise choose the mode and
// ACL of the package. In a directory only its owner may write into, what is there at the commit passes
// on. Every file here has the ACL with a named user, which makes its mode 0660.
TEST_F(OutputFileTest, FileRenamedOntoTheNameInASharedDirectoryPassesNothingOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file takes root";
  const std::vector<char> acl = acl_with_a_named_user();
  const mode_t mask = ::umask(022);
  struct Case {
    std::string directory;
    mode_t directory_mode;
    uid_t directory_owner;
    gid_t directory_group;
    bool found;                    // a file of root's at the name when the path is resolved
    std::optional<uid_t> renamed;  // the owner of a file renamed onto the name during the run
    bool passes_on;                // root's 0660 file with the ACL; otherwise a new 0644 file without it
  };
  const Case cases[] = {
      {"roots", 01777, 0, 0, false, nobody, false},
      {"nobodys", 01777, nobody, nogroup, false, nobody, false},
      {"group", 02775, 0, nogroup, false, 0, false},
      {"group-swapped", 02775, 0, nogroup, true, 0, false},
      {"group-kept", 02775, 0, nogroup, true, std::nullopt, true},
      {"private", 0755, 0, 0, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    const fs::path directory = owned_directory(scratch_ / c.directory, c.directory_mode, c.directory_owner,
                                               c.directory_group);
    const fs::path path = directory / "mlp.pkg";
    const auto plant = [&](const fs::path& file, uid_t owner) {
      write_file(file, {'o'});
      ASSERT_EQ(::chown(file.c_str(), owner, owner == 0 ? 0 : nogroup), 0);
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      ASSERT_TRUE(set_access_acl(file, acl)) << std::strerror(errno);
    };
    if (c.found) plant(path, 0);
    auto file = open_output(path);
    ASSERT_TRUE(file) << file.error().debug_string();
    if (c.renamed) {
      plant(directory / "incoming", *c.renamed);
      fs::rename(directory / "incoming", path);
    }
    write_through(*file, "package");
    ASSERT_TRUE(file->commit());
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(std::tuple(after.st_uid, after.st_mode),
              std::tuple(uid_t{0}, mode_t{S_IFREG | (c.passes_on ? 0660u : 0644u)}));
    EXPECT_EQ(acl_of(path), c.passes_on ? acl : std::vector<char>{});
    EXPECT_EQ(read_text(path), "package");
  }
  ::umask(mask);
}

// In a shared directory a regular file with another link passes nothing on, since anyone who may
// write there may have linked a file of the run's user (or of the directory's owner) to the output's
// name: the new file is the run's own, with a new file's mode and no ACL, also when the other link is
// gone by the commit. Elsewhere a second link changes nothing. Setting owners takes root.
TEST_F(OutputFileTest, FileWithAnotherLinkInASharedDirectoryPassesNothingOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners takes root";
  const std::vector<char> acl = acl_with_a_named_user();
  const mode_t mask = ::umask(022);
  struct Case {
    std::string directory;
    mode_t directory_mode;
    uid_t owner;  // of the directory and of the file
    bool passes_on;
    bool unlinked = false;  // the other link is removed while the run works
  };
  const Case cases[] = {
      {"shared", 01777, 0, false},
      {"shared-unlinked", 01777, 0, false, true},
      {"group-shared", 0770, 0, false},
      {"theirs", 01777, nobody, false},
      {"private", 0755, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    const fs::path directory =
        owned_directory(scratch_ / c.directory, c.directory_mode, c.owner, c.owner == 0 ? 0 : nogroup);
    const fs::path path = directory / "mlp.pkg";
    write_file(path, {'o'});
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner == 0 ? 0 : nogroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const bool with_acl = set_access_acl(path, acl);
    fs::create_hard_link(path, directory / "another-link");
    auto file = open_output(path);
    ASSERT_TRUE(file) << file.error().debug_string();
    if (c.unlinked) fs::remove(directory / "another-link");
    write_through(*file, "package");
    ASSERT_TRUE(file->commit());
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    const mode_t old_mode = with_acl ? 0660 : 0640;
    EXPECT_EQ(std::tuple(after.st_uid, after.st_mode),
              c.passes_on ? std::tuple(c.owner, mode_t{S_IFREG | old_mode})
                          : std::tuple(uid_t{0}, mode_t{S_IFREG | 0644}));
    EXPECT_EQ(acl_of(path), c.passes_on && with_acl ? acl : std::vector<char>{});
    EXPECT_EQ(read_text(path), "package");
    if (!c.unlinked) {
      EXPECT_EQ(read_text(directory / "another-link"), "o");
    }
  }
  ::umask(mask);
}

// Opens an output at `path` and commits it, empty, in a child that has taken `identity`: empty when it
// was committed, the error otherwise; nothing when the kernel refuses the identity.
std::optional<std::string> committed_as(const Identity& identity, const fs::path& path) {
  return run_as(identity, [&]() -> std::string {
    auto file = open_output(path);
    if (!file) return file.error().debug_string();
    auto done = file->commit();
    return done ? "" : done.error().debug_string();
  });
}

// In a user namespace whose root is the run's user (4242), a file of root's outside shows as the overflow
// uid and gid, which a wide map (as rootless containers have) gives to a subordinate uid and gid: the
// replaced file's owner and group are then not passed on, and the new file stays the run's, as it does
// where the namespace maps only the run's user. Its mode still passes on.
TEST_F(OutputFileTest, OwnerOutsideTheUserNamespaceIsNotPassedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  constexpr uid_t user = 4242;
  // A directory of the run's own in /tmp: root's would show as an owner outside there.
  const fs::path own = owned_scratch(scratch_, user);
  for (const Identity& identity : namespaces_of_4242()) {
    SCOPED_TRACE(namespace_trace(identity));
    const fs::path roots = own / "roots.pkg";
    write_file(roots, {'o'});
    ASSERT_EQ(::chown(roots.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(roots.c_str(), 0604), 0);
    const auto committed = committed_as(identity, roots);
    if (!committed) GTEST_SKIP() << "the kernel refuses a user namespace here";
    EXPECT_EQ(*committed, "");
    struct stat after {};
    ASSERT_EQ(::lstat(roots.c_str(), &after), 0);
    EXPECT_EQ(std::tuple(after.st_uid, after.st_gid, after.st_mode), std::tuple(user, user, S_IFREG | 0604));
  }
}

// In a wide map, an access ACL entry that shows as the overflow uid names the namespace's own 65534, a
// subordinate uid outside: the replaced file passes its ACL on, and outside the new file's names that
// uid again. (Under `unshare -r` that uid is outside the namespace, and the output is refused.)
TEST_F(OutputFileTest, AclEntryShownAsTheOverflowUidIsPassedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  constexpr uid_t user = 4242;
  const fs::path own = owned_scratch(scratch_, user);
  const std::vector<char> acl = access_acl({{acl_user_obj, 6, acl_no_id},
                                           {acl_named_user, 6, subordinate_overflow},
                                           {acl_group_obj, 4, acl_no_id},
                                           {acl_mask, 6, acl_no_id},
                                           {acl_other, 0, acl_no_id}});
  for (const Identity& identity : namespaces_of_4242()) {
    if (identity.uid_map.empty()) continue;
    SCOPED_TRACE(namespace_trace(identity));
    const fs::path path = own / "mlp.pkg";
    write_file(path, {'o'});
    ASSERT_EQ(::chown(path.c_str(), user, user), 0);
    ASSERT_TRUE(set_access_acl(path, acl)) << std::strerror(errno);
    const auto committed = committed_as(identity, path);
    if (!committed) GTEST_SKIP() << "the kernel refuses a user namespace here";
    EXPECT_EQ(*committed, "");
    EXPECT_EQ(read_text(path), "") << "not replaced";
    EXPECT_EQ(acl_of(path), acl);
  }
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
    const auto error = failure(open_output(c.path));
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
      auto file = open_output(path);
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
    auto file = open_output(path);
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
    auto file = open_output(path);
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

}  // namespace
