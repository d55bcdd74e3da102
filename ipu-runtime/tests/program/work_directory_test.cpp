#include "hestrel/work_directory.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program/program_child.hpp"
#include "support/failing_allocations.hpp"
#include "support/failure.hpp"
#include "support/program_support.hpp"

using ipu_runtime::Error;
using ipu_runtime::hestrel::Descriptor;
using ipu_runtime::hestrel::open_descriptors;
using ipu_runtime::hestrel::work_directory_path;
using ipu_runtime::hestrel::WorkDirectory;
using ipu_runtime::testing::access_acl;
using ipu_runtime::testing::acl_group_obj;
using ipu_runtime::testing::acl_mask;
using ipu_runtime::testing::acl_named_group;
using ipu_runtime::testing::acl_named_user;
using ipu_runtime::testing::acl_no_id;
using ipu_runtime::testing::acl_other;
using ipu_runtime::testing::acl_user_obj;
using ipu_runtime::testing::FailingAllocations;
using ipu_runtime::testing::Identity;
using ipu_runtime::testing::mode_of;
using ipu_runtime::testing::namespace_trace;
using ipu_runtime::testing::namespaces_of_4242;
using ipu_runtime::testing::names_in;
using ipu_runtime::testing::owned_directory;
using ipu_runtime::testing::owned_scratch;
using ipu_runtime::testing::ProcView;
using ipu_runtime::testing::read_text;
using ipu_runtime::testing::run_as;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::set_access_acl;
using ipu_runtime::testing::subordinate_overflow;
using ipu_runtime::testing::wide_map_of_4242;
using ipu_runtime::testing::wide_map_of_root;
using ipu_runtime::testing::write_file;
using ipu_runtime_testing::failure;
namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// Everything under `root`, as paths relative to it, sorted; links are listed, not followed.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    entries.push_back(entry.path().lexically_relative(root).string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(WorkDirectoryPath, ProcessIdUnderTmpdirOrTheSystemDefault) {
  EXPECT_EQ(work_directory_path(std::nullopt, 31337), fs::path("/tmp/tolvane-mlp-31337"));
  EXPECT_EQ(work_directory_path("/scratch/me", 7), fs::path("/scratch/me/tolvane-mlp-7"));
  EXPECT_EQ(work_directory_path("/scratch/\xff", 7), fs::path("/scratch/\xff/tolvane-mlp-7"));
}

ipu_runtime::Result<WorkDirectory> create(const fs::path& path) {
  return WorkDirectory::create(path, open_descriptors());
}

// The levels made for TMPDIR are never writable by group or others, whatever the umask; the work
// directory is private. Only what was made is taken back, innermost first, while it is empty.
TEST(WorkDirectory, CreatedPrivateWithItsMissingParents) {
  ScratchDirectory scratch;
  fs::create_directory(scratch / "a");
  const fs::path work = scratch / "a/b/c/tolvane-mlp-1";
  const mode_t mask = ::umask(0);
  auto made = create(work);
  ::umask(mask);
  ASSERT_TRUE(made) << made.error().debug_string();
  EXPECT_EQ(mode_of(scratch / "a/b"), S_IFDIR | 0755);
  EXPECT_EQ(mode_of(scratch / "a/b/c"), S_IFDIR | 0755);
  EXPECT_EQ(mode_of(work), S_IFDIR | 0700);

  made->take_back();
  EXPECT_EQ(names_in(scratch / "a"), std::vector<std::string>{});
  made = create(work);
  ASSERT_TRUE(made);
  write_file(scratch / "a/b/someone-else's", {1});
  made->take_back();
  EXPECT_EQ(names_in(scratch / "a/b"), std::vector<std::string>{"someone-else's"});
}

TEST(WorkDirectory, AnythingAlreadyAtThePathIsRefusedAndLeftAlone) {
  ScratchDirectory scratch;
  // Someone else's directory with a file in it.
  const fs::path directory = scratch / "tolvane-mlp-2";
  write_file(directory / "mlp-runtime.o", {1, 2, 3});
  // A link to a directory that would receive the kernels.
  const fs::path target = scratch / "elsewhere";
  fs::create_directory(target);
  const fs::path link = scratch / "tolvane-mlp-3";
  fs::create_directory_symlink(target, link);
  // A dangling link and a plain file.
  const fs::path dangling = scratch / "tolvane-mlp-4";
  fs::create_symlink(scratch / "nowhere", dangling);
  const fs::path file = scratch / "tolvane-mlp-5";
  write_file(file, {4});

  for (const fs::path& path : {directory, link, dangling, file}) {
    const auto error = failure(create(path));
    ASSERT_TRUE(error) << path;
    ASSERT_EQ(error->kind(), Error::Kind::Io) << error->debug_string();
    EXPECT_EQ(error->os_error()->code(), EEXIST);
    EXPECT_NE(error->to_string().find(path.string()), std::string::npos) << error->to_string();
  }
  EXPECT_EQ(read_text(directory / "mlp-runtime.o"), std::string("\x01\x02\x03", 3));
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_FALSE(fs::exists(scratch / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(dangling));
}

// A creation that fails part-way takes back the directories it made, and only those: what was
// there before stays.
TEST(WorkDirectory, AFailurePartWayLeavesNothingItMadeBehind) {
  const std::string too_long(300, 'n');
  struct Case {
    const char* name;
    std::string path;  // under the scratch directory
    int code;
  };
  const Case cases[] = {
      {"a name too long at the last level above", "made/also-made/" + too_long + "/tolvane-mlp-1", ENAMETOOLONG},
      {"a name too long for the work directory", "made/also-made/" + too_long, ENAMETOOLONG},
      {"a file in the way above", "made/../file/tolvane-mlp-1", ENOTDIR},
      {"a file at the work directory's path", "made/also-made/../../file", EEXIST},
      {"a link to nothing in the way above", "made/../dangling/tolvane-mlp-1", ENOENT},
      {"below a directory that was there", "there/made/" + too_long + "/tolvane-mlp-1", ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    write_file(scratch / "file", {1});
    fs::create_symlink(scratch / "nowhere", scratch / "dangling");
    fs::create_directory(scratch / "there");
    const std::vector<std::string> before = tree(scratch.path());

    const auto error = failure(create(scratch / c.path));
    ASSERT_TRUE(error);
    ASSERT_EQ(error->kind(), Error::Kind::Io) << error->debug_string();
    EXPECT_EQ(error->os_error()->code(), c.code) << error->debug_string();
    EXPECT_EQ(tree(scratch.path()), before);
  }
}

// Memory running out at any point of the creation takes back what was made so far as well.
TEST(WorkDirectory, MemoryRunningOutPartWayLeavesNothingItMadeBehind) {
  ScratchDirectory scratch;
  const fs::path work = scratch / "a/b/c/tolvane-mlp-1";
  const std::vector<int> descriptors = open_descriptors();
  size_t served = 0;
  for (;; ++served) {
    SCOPED_TRACE(served);
    std::optional<ipu_runtime::Result<WorkDirectory>> made;
    bool threw = false;
    {
      const FailingAllocations failing = FailingAllocations::after(served);
      try {
        made = WorkDirectory::create(work, descriptors);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    if (!threw) {
      ASSERT_TRUE(*made) << (*made).error().debug_string();
      EXPECT_EQ(tree(scratch.path()), (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/tolvane-mlp-1"}));
      break;
    }
    EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});
    ASSERT_LT(served, 1000u) << "the creation never succeeded";
  }
  EXPECT_GT(served, 0u) << "no allocation was made to fail";
}

// The tree goes, through the directory the run holds: a link in it is removed, never followed, and
// memory running out cannot stop the removal, which allocates nothing.
TEST(WorkDirectory, RemovedWithEverythingInIt) {
  ScratchDirectory scratch;
  const fs::path work = scratch / "tolvane-mlp-6";
  auto made = create(work);
  ASSERT_TRUE(made) << made.error().debug_string();
  write_file(scratch / "elsewhere/keep", {3});
  for (int i = 0; i < 300; ++i) write_file(work / ("mlp-gemm-" + std::to_string(i) + ".gp"), {1});
  write_file(work / "nested/deeper/file", {2});
  fs::create_directory_symlink(scratch / "elsewhere", work / "link");
  fs::create_directory_symlink(scratch / "elsewhere", work / "nested/link");
  {
    const FailingAllocations failing = FailingAllocations::after(0);
    made->remove();
    EXPECT_EQ(failing.failed(), 0u);
  }
  EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"elsewhere"});
  EXPECT_EQ(read_text(scratch / "elsewhere/keep"), "\x03");
  made->remove();  // already gone: nothing to report
  EXPECT_TRUE(fs::exists(scratch.path()));
}

// Another directory put at the work directory's name is not removed in its place.
TEST(WorkDirectory, RemovalLeavesADirectoryPutInItsPlace) {
  ScratchDirectory scratch;
  const fs::path work = scratch / "tolvane-mlp-7";
  auto made = create(work);
  ASSERT_TRUE(made);
  fs::rename(work, scratch / "moved");
  fs::create_directory(work);
  made->remove();
  EXPECT_TRUE(fs::is_directory(work));
  EXPECT_TRUE(fs::is_empty(scratch / "moved"));
}

// TMPDIR is used by path by the SDK's compiler, so everything on its way and above it must be
// controlled by the run's user or root alone: a directory of another user (sticky or not: its owner
// may move anything in it), one that others may write into and that is not sticky (a group counts as
// others unless it is the owner's private group; users and groups that an access ACL lets write count
// as others, and its mask is not the group), or a stranger's entry in a shared directory is refused,
// naming it and its owner, before anything is made. A sticky shared directory, as /tmp, and links of
// the run's own pass. Planting another user's entries takes root.
TEST(WorkDirectory, TmpdirThatAnotherUserControlsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files takes root";
  ScratchDirectory scratch;
  const fs::path root = fs::canonical(scratch.path());
  const auto directory = [&](const std::string& name, mode_t mode, uid_t owner, gid_t group) {
    return owned_directory(root / name, mode, owner, group);
  };
  const fs::path shared = directory("shared", 01777, 0, 0);
  const fs::path planted = directory("shared/hestrel-tmp", 0755, nobody, nogroup);
  const fs::path nobodys = directory("nobodys", 0755, nobody, nogroup);
  const fs::path nobodys_sticky = directory("nobodys-sticky", 01777, nobody, nogroup);
  const fs::path open = directory("open", 0777, 0, 0);
  const fs::path group_open = directory("group-open", 0775, 0, nogroup);
  // Root's own group: named as root and with no other member, on Debian and most systems.
  const fs::path private_group = directory("private-group", 0775, 0, 0);
  const fs::path elsewhere = directory("elsewhere", 0755, 0, 0);
  // Root's 0755 directories with an access ACL: the owning group's entry, one named entry (a tag, an id
  // and its permissions) and the mask. Each mode then shows the mask as the group's bits.
  const auto with_acl = [&](const std::string& name, uint16_t group_obj, uint16_t tag, uint32_t id,
                            uint16_t permissions, uint16_t mask) {
    const fs::path path = directory(name, 0755, 0, 0);
    const std::vector<char> acl = access_acl({{acl_user_obj, 7, acl_no_id},
                                              {tag, permissions, id},
                                              {acl_group_obj, group_obj, acl_no_id},
                                              {acl_mask, mask, acl_no_id},
                                              {acl_other, 5, acl_no_id}});
    EXPECT_TRUE(set_access_acl(path, acl)) << path << ": " << std::strerror(errno);
    return path;
  };
  const fs::path acl_nobody = with_acl("acl-nobody", 5, acl_named_user, nobody, 7, 7);
  const fs::path acl_nogroup = with_acl("acl-nogroup", 5, acl_named_group, nogroup, 7, 7);
  const fs::path acl_masked = with_acl("acl-masked", 5, acl_named_user, nobody, 7, 5);
  const fs::path acl_root = with_acl("acl-root", 5, acl_named_user, 0, 7, 7);
  const fs::path acl_private_group = with_acl("acl-private-group", 7, acl_named_user, nobody, 5, 7);
  fs::create_directory_symlink(elsewhere, shared / "link");
  ASSERT_EQ(::lchown((shared / "link").c_str(), nobody, nogroup), 0);
  fs::create_directory_symlink(shared, root / "own-link");
  fs::create_directory_symlink(nobodys, root / "link-to-nobodys");
  fs::create_directory_symlink(elsewhere, nobodys / "link-out");
  ASSERT_EQ(::lchown((nobodys / "link-out").c_str(), nobody, nogroup), 0);
  const Descriptor held(::open(elsewhere.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string descriptor_link = "/proc/self/fd/" + std::to_string(held.get());

  const std::string choose = "; choose a directory that only the run's user (uid 0) controls";
  const auto stranger = [&](const fs::path& entry) {
    return "TMPDIR reaches " + entry.string() + ", an entry of another user (uid 65534) in a shared directory" +
           choose;
  };
  const auto foreign = [&](const fs::path& directory) {
    return "TMPDIR reaches " + directory.string() + ", a directory of another user (uid 65534)" + choose;
  };
  const auto open_to_others = [&](const fs::path& directory) {
    return "TMPDIR reaches " + directory.string() + ", a directory that others may write into and that is not sticky" +
           choose;
  };
  struct Case {
    fs::path tmpdir;
    std::string refusal;  // empty: accepted
  };
  std::vector<Case> cases = {
      {planted, stranger(planted)},
      {planted / "made", stranger(planted)},
      {shared / "link", stranger(shared / "link")},
      {nobodys, foreign(nobodys)},
      {nobodys / "made", foreign(nobodys)},
      {root / "link-to-nobodys", foreign(nobodys)},
      {nobodys / "link-out", foreign(nobodys)},
      {nobodys_sticky, foreign(nobodys_sticky)},
      {nobodys_sticky / "made", foreign(nobodys_sticky)},
      {open / "made", open_to_others(open)},
      {group_open, open_to_others(group_open)},
      {acl_nobody, open_to_others(acl_nobody)},
      {acl_nobody / "made", open_to_others(acl_nobody)},
      {acl_nogroup, open_to_others(acl_nogroup)},
      {acl_masked, ""},
      {acl_root, ""},
      {descriptor_link + "/made",
       "TMPDIR reaches a directory through descriptor " + std::to_string(held.get()) +
           "; give the directory's own path"},
      {shared, ""},
      {shared / "made/also-made", ""},
      {root / "own-link", ""},
      {elsewhere, ""},
  };
  const struct group* group = ::getgrgid(0);
  if (group != nullptr && std::string(group->gr_name) == "root" && group->gr_mem[0] == nullptr) {
    cases.push_back({private_group, ""});
    // Only the owning group's own entry may write, and it is root's private group.
    cases.push_back({acl_private_group, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    const std::vector<std::string> before = tree(root);
    auto made = create(c.tmpdir / "tolvane-mlp-1");
    if (c.refusal.empty()) {
      ASSERT_TRUE(made) << made.error().debug_string();
      EXPECT_TRUE(fs::is_directory(c.tmpdir / "tolvane-mlp-1"));
      made->take_back();
    } else {
      const auto error = failure(made);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->to_string(), c.refusal);
    }
    EXPECT_EQ(tree(root), before);
  }
}

// What creating a work directory under `tmpdir` gives: nothing when it was made (it is then taken
// back), the refusal or the error otherwise.
std::string outcome(const fs::path& tmpdir) {
  auto made = create(tmpdir / "tolvane-mlp-1");
  if (!made) return made.error().to_string();
  made->take_back();
  return {};
}

constexpr uid_t ordinary_user = 4242;

// A directory's access ACL that lets `user` write, besides its owner, and no one else.
std::vector<char> acl_letting_write(uid_t user) {
  return access_acl({{acl_user_obj, 7, acl_no_id},
                     {acl_named_user, 7, user},
                     {acl_group_obj, 5, acl_no_id},
                     {acl_mask, 7, acl_no_id},
                     {acl_other, 5, acl_no_id}});
}

struct TmpdirCase {
  fs::path tmpdir;
  std::string refusal;  // empty: accepted
};

// Creates a work directory under each case's TMPDIR in a child that has taken `identity`; nothing it
// made stays under `root`.
void check_as(const Identity& identity, const fs::path& root, std::span<const TmpdirCase> cases) {
  for (const TmpdirCase& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    const std::vector<std::string> before = tree(root);
    const auto refusal = run_as(identity, [&] { return outcome(c.tmpdir); });
    if (!refusal) GTEST_SKIP() << "the kernel refuses this identity here";
    EXPECT_EQ(*refusal, c.refusal);
    EXPECT_EQ(tree(root), before);
  }
}

// Root is trusted whoever runs, as is the run's user: run by an ordinary user (set after the fixtures
// are made), a TMPDIR of its own passes below root's directories, a sticky one of root's and one that
// an ACL lets only the run's user write into, and is refused below another user's directory or one
// that others may write into.
TEST(WorkDirectory, TmpdirOfAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  ScratchDirectory scratch;
  const fs::path root = owned_scratch(scratch, 0);
  const auto directory = [&](const std::string& name, mode_t mode, uid_t owner) {
    return owned_directory(root / name, mode, owner, owner);
  };
  const fs::path own = directory("own", 0755, ordinary_user);
  directory("roots", 0755, 0);
  const fs::path below_roots = directory("roots/own", 0755, ordinary_user);
  const fs::path shared = directory("shared", 01777, 0);
  const fs::path nobodys = directory("nobodys", 0755, nobody);
  const fs::path below_nobodys = directory("nobodys/own", 0755, ordinary_user);
  const fs::path open = directory("open", 0777, 0);
  const fs::path below_open = directory("open/own", 0755, ordinary_user);
  // Root's, with an access ACL that lets the run's user write, and no one else.
  const fs::path granted = directory("granted", 0755, 0);
  ASSERT_TRUE(set_access_acl(granted, acl_letting_write(ordinary_user))) << std::strerror(errno);

  const std::string choose = "; choose a directory that only the run's user (uid 4242) controls";
  const TmpdirCase cases[] = {
      {own, ""},
      {own / "made/also-made", ""},
      {below_roots, ""},
      {shared / "made", ""},
      {granted / "made", ""},
      {below_nobodys, "TMPDIR reaches " + nobodys.string() + ", a directory of another user (uid 65534)" + choose},
      {below_open,
       "TMPDIR reaches " + open.string() + ", a directory that others may write into and that is not sticky" + choose},
  };
  check_as({.user = ordinary_user}, root, cases);
}

// In a user namespace whose root is the run's user (by uid 4242), and that maps only that user (as
// `unshare -r` makes) or a wide range of subordinate uids besides, root and every other user outside
// show as the overflow uid, also where /proc cannot show what that uid is. The directories above
// TMPDIR are judged as root's would be, so that a TMPDIR of the run's own passes below them; TMPDIR
// itself must be the run's own, as the namespace maps it; and two owners that the namespace cannot map
// are never the same owner: another user's link in root's sticky directory is refused. An access ACL
// entry that the namespace shows as the overflow uid names a user it maps (the wide map's 65534), who
// may write besides the owner shown as that uid.
TEST(WorkDirectory, TmpdirInAUserNamespaceWhoseRootIsTheRunsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  ScratchDirectory scratch;
  const fs::path root = owned_scratch(scratch, ordinary_user);
  const auto directory = [&](const std::string& name, mode_t mode, uid_t owner) {
    return owned_directory(root / name, mode, owner, owner);
  };
  const fs::path own = directory("own", 0755, ordinary_user);
  const fs::path roots = directory("roots", 0755, 0);
  const fs::path below_roots = directory("roots/own", 0755, ordinary_user);
  const fs::path shared = directory("shared", 01777, 0);
  const fs::path open = directory("open", 0777, 0);
  const fs::path below_open = directory("open/own", 0755, ordinary_user);
  const fs::path group_open = directory("group-open", 0775, 0);
  const fs::path below_group_open = directory("group-open/own", 0755, ordinary_user);
  const fs::path granted = directory("granted", 0755, 0);
  ASSERT_TRUE(set_access_acl(granted, acl_letting_write(subordinate_overflow))) << std::strerror(errno);
  const fs::path below_granted = directory("granted/own", 0755, ordinary_user);
  fs::create_directory_symlink(own, shared / "link");
  ASSERT_EQ(::lchown((shared / "link").c_str(), nobody, nobody), 0);

  const auto outside = [](const fs::path& directory) {
    return "TMPDIR reaches " + directory.string() +
           ", a directory whose owner is outside this user namespace; TMPDIR must name a directory of the run's own "
           "user (uid 0)";
  };
  const std::string choose = "; choose a directory that only the run's user (uid 0) controls";
  const auto open_to_others = [&](const fs::path& directory) {
    return "TMPDIR reaches " + directory.string() + ", a directory that others may write into and that is not sticky" +
           choose;
  };
  const TmpdirCase cases[] = {
      {own, ""},
      {own / "made/also-made", ""},
      {below_roots, ""},
      {shared / "made", ""},
      {shared, outside(shared)},
      {roots, outside(roots)},
      {below_open, open_to_others(open)},
      {below_group_open, open_to_others(group_open)},
      {below_granted, open_to_others(granted)},
      {shared / "link", "TMPDIR reaches " + (shared / "link").string() +
                            ", an entry of another user (uid 65534) in a shared directory" + choose},
  };
  for (const Identity& identity : namespaces_of_4242()) {
    SCOPED_TRACE(namespace_trace(identity));
    check_as(identity, root, cases);
  }
}

// Run as the namespace's overflow uid (65534, as containers and build sandboxes run their actions), in
// a wide map whose root is root ("0 0 1" and subordinate uids), with the host's /proc or none, and in a
// map of that user alone ("65534 4242 1"), the run's own directories show as the same uid as those of
// users outside. The kernel tells them apart: a directory of the run's own (0700) works as TMPDIR, as
// do one it makes in root's sticky directory and a sticky directory of root's as the namespace maps
// it; another user's sticky directory, or their entry in root's sticky directory, is refused, saying
// what to use. An access ACL's entry that shows as the overflow uid is the run's user; one that the
// namespace cannot map (shown as -1) lets others write.
TEST(WorkDirectory, TmpdirOfARunAsTheOverflowUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  constexpr uid_t another_user = 4343;
  const auto as_overflow_uid = [](const char* uid_map, ProcView proc) {
    return Identity{
        .user = ordinary_user, .own_user_namespace = true, .uid_map = uid_map, .inside = nobody, .proc = proc};
  };
  struct Run {
    Identity identity;
    uid_t run_outside;  // the namespace's 65534
    bool root_mapped;
  };
  const Run runs[] = {
      {as_overflow_uid(wide_map_of_root, ProcView::Host), subordinate_overflow, true},
      {as_overflow_uid(wide_map_of_root, ProcView::Covered), subordinate_overflow, true},
      {as_overflow_uid("65534 4242 1", ProcView::Host), ordinary_user, false},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(namespace_trace(run.identity));
    // In /tmp, the run's own: root's entries there show as the overflow uid where the map has no root.
    ScratchDirectory scratch;
    const fs::path root = owned_scratch(scratch, run.run_outside);
    const fs::path own = owned_directory(root / "own", 0700, run.run_outside, run.run_outside);
    const fs::path theirs = owned_directory(root / "theirs", 01777, another_user, another_user);
    const fs::path roots = owned_directory(root / "roots", 01777, 0, 0);
    const fs::path planted = owned_directory(roots / "planted", 0755, another_user, another_user);
    const fs::path granted = owned_directory(root / "granted", 0755, 0, 0);
    ASSERT_TRUE(set_access_acl(granted, acl_letting_write(run.run_outside))) << std::strerror(errno);
    const fs::path denied = owned_directory(root / "denied", 0755, 0, 0);
    ASSERT_TRUE(set_access_acl(denied, acl_letting_write(another_user))) << std::strerror(errno);

    // Where /proc cannot tell a path, a refusal names the entry, or the directory as ".".
    const bool paths_shown = run.identity.proc != ProcView::Covered;
    const auto entry = [&](const fs::path& path) { return paths_shown ? path.string() : path.filename().string(); };
    const auto directory = [&](const fs::path& path) { return paths_shown ? path.string() : std::string("."); };
    const std::string use = "; the run's user (uid 65534) is the overflow uid, which users outside this user "
                            "namespace show as too: TMPDIR must name a directory of the run's own or a sticky "
                            "directory of root's (uid 0)";
    const auto outside = [&](const fs::path& path) {
      return "TMPDIR reaches " + directory(path) + ", a directory whose owner is outside this user namespace" + use;
    };
    const TmpdirCase cases[] = {
        {own, ""},
        {own / "made/also-made", ""},
        {roots / "made", ""},
        {granted / "made", ""},
        {roots, run.root_mapped ? "" : outside(roots)},
        {theirs, outside(theirs)},
        {planted,
         "TMPDIR reaches " + entry(planted) + ", an entry of another user (uid 65534) in a shared directory" + use},
        {denied / "made", "TMPDIR reaches " + directory(denied) +
                              ", a directory that others may write into and that is not sticky; choose a directory "
                              "that only the run's user (uid 65534) controls"},
    };
    check_as(run.identity, root, cases);
  }
}

// A group that lists no other member is still not private to the directory's owner when another user
// has it as primary group: that user may write there too. The user list is the test's own, mounted
// over /etc/passwd and /etc/group in a mount namespace of a child.
TEST(WorkDirectory, GroupThatIsAnotherUsersPrimaryGroupIsNotPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting over the user list takes root";
  ScratchDirectory scratch;
  const fs::path root = fs::canonical(scratch.path());
  const fs::path group_open = owned_directory(root / "group-open", 0775, 0, 0);
  const std::string root_user = "root:x:0:0:root:/root:/bin/sh\n";
  std::ofstream(root / "group") << "root:x:0:\n";
  std::ofstream(root / "alone") << root_user;
  std::ofstream(root / "shared") << root_user << "hestrel-member:x:4301:0::/nonexistent:/usr/sbin/nologin\n";
  const auto user_list = [&](const std::string& passwd) {
    return Identity{.mounted = {{root / passwd, "/etc/passwd"}, {root / "group", "/etc/group"}}};
  };
  check_as(user_list("alone"), root, std::vector<TmpdirCase>{{group_open, ""}});
  check_as(user_list("shared"), root,
           std::vector<TmpdirCase>{{group_open, "TMPDIR reaches " + group_open.string() +
                                                    ", a directory that others may write into and that is not "
                                                    "sticky; choose a directory that only the run's user (uid 0) "
                                                    "controls"}});
}

// In a user namespace the kernel shows ids inside, while the user database speaks of the ids outside.
// Under `unshare -r` a directory of the run's whose group other users share outside (here the run's
// primary group, as on sites where every user has the same one) shows as root:root 0775, which looks
// like root's private group, and is still refused, although the user database also has a group named
// after the run's user (the group map, not the user map, says which group is outside); a user-private
// group outside still passes. In a wide map, another user's directory shows as the overflow uid and
// gid, which stand for no one id outside, even where the user list has private groups for them and for
// the subordinate ids that the map gives them to; a directory of a user whose ids the map's second line
// gives (1 inside, 100001 outside), private by both, passes. The user list is the test's own.
TEST(WorkDirectory, GroupInAUserNamespaceIsPrivateOnlyByTheIdsOutsideToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting over the user list takes root";
  constexpr gid_t staff = 4300;
  constexpr uid_t alone = 4444;
  constexpr uid_t another_user = 4343;
  constexpr uid_t second_line = 100001;
  struct Case {
    uid_t user;  // the run's user before its namespace
    gid_t group;  // the user's
    uid_t directory_owner;
    gid_t directory_group;
    std::string uid_map;
    std::optional<uid_t> inside;  // whose ids, by the map, are `directory_owner` and `directory_group`
    bool private_outside;
  };
  const Case cases[] = {
      {ordinary_user, staff, ordinary_user, staff, "", {}, false},
      {alone, alone, alone, alone, "", {}, true},
      {ordinary_user, ordinary_user, another_user, another_user, wide_map_of_4242, {}, false},
      {ordinary_user, ordinary_user, second_line, second_line, wide_map_of_4242, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory_owner);
    SCOPED_TRACE(c.uid_map);
    // In /tmp, a scratch directory of the run's own: root's would show as an owner outside there.
    ScratchDirectory scratch;
    const fs::path root = owned_scratch(scratch, c.inside ? c.directory_owner : c.user);
    std::ofstream(root / "passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                   << "hestrel-i:x:1:1::/nonexistent:/usr/sbin/nologin\n"
                                   << "hestrel-a:x:4242:4300::/nonexistent:/usr/sbin/nologin\n"
                                   << "hestrel-b:x:4343:4300::/nonexistent:/usr/sbin/nologin\n"
                                   << "hestrel-c:x:4444:4444::/nonexistent:/usr/sbin/nologin\n"
                                   << "hestrel-d:x:65534:65534::/nonexistent:/usr/sbin/nologin\n"
                                   << "hestrel-s:x:100001:100001::/nonexistent:/usr/sbin/nologin\n"
                                   << "hestrel-e:x:165534:165534::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(root / "group") << "root:x:0:\nhestrel-i:x:1:\nhestrel-a:x:4242:\nhestrel-staff:x:4300:\n"
                                  << "hestrel-c:x:4444:\nhestrel-d:x:65534:\nhestrel-s:x:100001:\n"
                                  << "hestrel-e:x:165534:\n";
    const fs::path group_open = owned_directory(root / "group-open", 0775, c.directory_owner, c.directory_group);
    // TMPDIR itself must be the run's own.
    const bool runs_own = c.directory_owner == c.user || c.inside;
    const fs::path tmpdir = runs_own ? group_open : owned_directory(group_open / "own", 0755, c.user, c.group);
    const std::string refusal = "TMPDIR reaches " + group_open.string() +
                                ", a directory that others may write into and that is not sticky; choose a "
                                "directory that only the run's user (uid " +
                                std::to_string(c.inside.value_or(0)) + ") controls";
    check_as({.mounted = {{root / "passwd", "/etc/passwd"}, {root / "group", "/etc/group"}},
              .user = c.user,
              .group = c.group,
              .own_user_namespace = true,
              .uid_map = c.uid_map,
              .inside = c.inside},
             root, std::vector<TmpdirCase>{{tmpdir, c.private_outside ? "" : refusal}});
  }
}

}  // namespace
