// Output files written whole or not at all: the target changes only at a commit, a failure leaves
// neither a changed target nor a temporary file, and a link at the target is replaced, not followed.

#include "hestrel/output_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hestrel/outputs.hpp"
#include "hestrel/settings.hpp"
#include "support/failure.hpp"
#include "program/program_child.hpp"
#include "support/program_support.hpp"

using ipu_runtime::Error;
using ipu_runtime::hestrel::create_output;
using ipu_runtime::hestrel::OutputFile;
using ipu_runtime::hestrel::same_output;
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

class OutputFileTest : public ::testing::Test {
 protected:
  OutputFileTest() { write_file(target(), {'o', 'l', 'd'}); }
  fs::path target() const { return scratch_ / "mlp.pkg"; }
  ScratchDirectory scratch_;
};

TEST_F(OutputFileTest, TargetChangesOnlyAtTheCommit) {
  auto file = create_output(target());
  ASSERT_TRUE(file) << file.error().debug_string();
  write_through(*file, "new contents");
  EXPECT_EQ(read_text(target()), "old");
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_text(target()), "new contents");
  EXPECT_EQ(names_in(scratch_.path()), std::vector<std::string>{"mlp.pkg"});
}

TEST_F(OutputFileTest, WithoutACommitTheTargetStaysAndNothingIsLeft) {
  {
    auto file = create_output(target());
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
    auto file = create_output(target());
    if (file) write_through(*file, "half a package");
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_text(target()), "old");
  EXPECT_EQ(names_in(scratch_.path()), std::vector<std::string>{"mlp.pkg"});
}

TEST_F(OutputFileTest, FailedCommitRemovesTheNewFile) {
  const fs::path directory = scratch_ / "a-directory";
  fs::create_directory(directory);
  auto file = create_output(directory);
  ASSERT_TRUE(file);
  write_through(*file, "package");
  const auto error = failure(file->commit());
  ASSERT_TRUE(error);
  ASSERT_EQ(error->kind(), Error::Kind::Io) << error->debug_string();
  EXPECT_EQ(error->os_error()->code(), EISDIR);
  EXPECT_EQ(names_in(scratch_.path()), (std::vector<std::string>{"a-directory", "mlp.pkg"}));
  EXPECT_TRUE(fs::is_empty(directory));
}

TEST_F(OutputFileTest, LinkAtTheTargetIsReplacedNotWrittenThrough) {
  const fs::path victim = scratch_ / "victim";
  write_file(victim, {'k', 'e', 'e', 'p'});
  const fs::path link = scratch_ / "link.pkg";
  fs::create_symlink(victim, link);
  auto file = create_output(link);
  ASSERT_TRUE(file);
  write_through(*file, "package");
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_text(link), "package");
}

TEST_F(OutputFileTest, NewFileHasTheModeOfANewlyCreatedFile) {
  fs::permissions(target(), fs::perms::owner_read);
  const mode_t mask = ::umask(027);
  auto file = create_output(target());
  ::umask(mask);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(fs::status(target()).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(OutputFileTest, PathsThatNameNoFileAreRefused) {
  struct Case {
    fs::path path;
    int code;
  };
  const Case cases[] = {{"", ENOENT}, {scratch_ / "missing" / "mlp.pkg", ENOENT}, {scratch_.path() / "", EISDIR}};
  for (const Case& c : cases) {
    const auto error = failure(create_output(c.path));
    ASSERT_TRUE(error) << c.path;
    ASSERT_EQ(error->kind(), Error::Kind::Io) << error->debug_string();
    EXPECT_EQ(error->os_error()->code(), c.code) << c.path;
    EXPECT_TRUE(error->to_string().starts_with("create " + c.path.string() + ": ")) << error->to_string();
  }
  EXPECT_EQ(names_in(scratch_.path()), std::vector<std::string>{"mlp.pkg"});
}

TEST(SameOutput, SameNameInTheSameDirectory) {
  ScratchDirectory scratch;
  fs::create_directory(scratch / "a");
  fs::create_directory_symlink(scratch / "a", scratch / "b");
  struct Case {
    fs::path first;
    fs::path second;
    bool same;
  };
  const Case cases[] = {
      {scratch / "a/x", scratch / "a/x", true},
      {scratch / "a/x", scratch / "a/./x", true},
      {scratch / "a/x", scratch / "b/x", true},               // one directory through a link
      {scratch / "a/x", scratch / "a/y", false},
      {scratch / "a/x", scratch / "x", false},
      {scratch / "new/x", scratch / "new/../new/x", true},  // directories not there yet
      {scratch / "new/x", scratch / "other/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_output(c.first, c.second), c.same) << c.first << " " << c.second;
}

}  // namespace
