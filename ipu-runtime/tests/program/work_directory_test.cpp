#include "hestrel/work_directory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program/program_child.hpp"
#include "support/failure.hpp"
#include "support/program_support.hpp"

using ipu_runtime::Error;
using ipu_runtime::hestrel::create_work_directory;
using ipu_runtime::hestrel::MadeDirectories;
using ipu_runtime::hestrel::remove_made_directories;
using ipu_runtime::hestrel::remove_work_directory;
using ipu_runtime::hestrel::work_directory_path;
using ipu_runtime::testing::names_in;
using ipu_runtime::testing::read_text;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::write_file;
using ipu_runtime_testing::failure;
namespace fs = std::filesystem;

namespace {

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
