#include "hestrel/work_directory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program/program_child.hpp"
#include "support/failing_allocations.hpp"
#include "support/failure.hpp"
#include "support/program_support.hpp"

using ipu_runtime::Error;
using ipu_runtime::hestrel::create_work_directory;
using ipu_runtime::hestrel::MadeDirectories;
using ipu_runtime::hestrel::remove_made_directories;
using ipu_runtime::hestrel::remove_work_directory;
using ipu_runtime::hestrel::work_directory_path;
using ipu_runtime::testing::FailingAllocations;
using ipu_runtime::testing::names_in;
using ipu_runtime::testing::read_text;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::write_file;
using ipu_runtime_testing::failure;
namespace fs = std::filesystem;

namespace {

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

// The directories made are given outermost first, and only they are removed again, innermost first,
// while they are empty.
TEST(WorkDirectory, CreatedPrivateWithItsMissingParents) {
  ScratchDirectory scratch;
  fs::create_directory(scratch / "a");
  const fs::path work = scratch / "a/b/c/tolvane-mlp-1";
  const auto made = create_work_directory(work);
  ASSERT_TRUE(made) << made.error().debug_string();
  EXPECT_EQ(*made, (MadeDirectories{scratch / "a/b", scratch / "a/b/c", work}));
  struct stat status {};
  ASSERT_EQ(::lstat(work.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  remove_made_directories(*made);
  EXPECT_EQ(names_in(scratch / "a"), std::vector<std::string>{});
  EXPECT_EQ(create_work_directory(work), (MadeDirectories{scratch / "a/b", scratch / "a/b/c", work}));
  write_file(scratch / "a/b/someone-else's", {1});
  remove_made_directories(*made);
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
    const auto error = failure(create_work_directory(path));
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

    const auto error = failure(create_work_directory(scratch / c.path));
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
  size_t served = 0;
  for (;; ++served) {
    SCOPED_TRACE(served);
    std::optional<ipu_runtime::Result<MadeDirectories>> made;
    bool threw = false;
    {
      const FailingAllocations failing = FailingAllocations::after(served);
      try {
        made = create_work_directory(work);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    if (!threw) {
      ASSERT_TRUE(*made) << (*made).error().debug_string();
      EXPECT_EQ(**made, (MadeDirectories{scratch / "a", scratch / "a/b", scratch / "a/b/c", work}));
      break;
    }
    EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});
    ASSERT_LT(served, 1000u) << "the creation never succeeded";
  }
  EXPECT_GT(served, 0u) << "no allocation was made to fail";
}

TEST(WorkDirectory, RemovedWithEverythingInIt) {
  ScratchDirectory scratch;
  const fs::path work = scratch / "tolvane-mlp-6";
  ASSERT_TRUE(create_work_directory(work));
  write_file(work / "mlp-gemm.gp", {1});
  write_file(work / "nested/file", {2});
  remove_work_directory(work);
  EXPECT_FALSE(fs::exists(work));
  remove_work_directory(work);  // already gone: nothing to report
  EXPECT_TRUE(fs::exists(scratch.path()));
}

}  // namespace
