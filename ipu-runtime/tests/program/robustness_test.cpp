// The built program as a hostile but fair user runs it: standard descriptors closed or a broken pipe,
// outputs that cannot be written whole, special files and inputs at the output paths, a signal while
// the compiler runs, a configuration image far too large.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program/program_child.hpp"
#include "support/program_support.hpp"

using ipu_runtime::testing::access_acl;
using ipu_runtime::testing::acl_group_obj;
using ipu_runtime::testing::acl_mask;
using ipu_runtime::testing::acl_named_user;
using ipu_runtime::testing::acl_no_id;
using ipu_runtime::testing::acl_of;
using ipu_runtime::testing::acl_other;
using ipu_runtime::testing::acl_user_obj;
using ipu_runtime::testing::ChildSetup;
using ipu_runtime::testing::FifoReader;
using ipu_runtime::testing::Identity;
using ipu_runtime::testing::mode_of;
using ipu_runtime::testing::names_in;
using ipu_runtime::testing::namespace_trace;
using ipu_runtime::testing::namespaces_of_4242;
using ipu_runtime::testing::ProcView;
using ipu_runtime::testing::ProgramChild;
using ipu_runtime::testing::ProgramRun;
using ipu_runtime::testing::read_text;
using ipu_runtime::testing::run_as;
using ipu_runtime::testing::run_child;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::set_access_acl;
using ipu_runtime::testing::small_mlp;
using ipu_runtime::testing::write_file;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> bytes_of(const fs::path& path) {
  const std::string text = read_text(path);
  return {text.begin(), text.end()};
}

class RobustnessTest : public ::testing::Test {
 protected:
  RobustnessTest() {
    write_file(config(), {'I', 'P', 'U', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0});
    fs::create_directories(out());
  }

  fs::path config() const { return scratch_ / "ipu.cfg"; }
  fs::path out() const { return scratch_ / "out"; }

  // A package-only run of the small MLP, writing its package to `package`.
  std::map<std::string, std::string> package_only(const fs::path& package) const {
    auto environment = small_mlp(config(), scratch_ / "tmp");
    environment["IPU_MLP_PACKAGE"] = package.string();
    environment["IPU_MLP_PACKAGE_ONLY"] = "";
    return environment;
  }

  ScratchDirectory scratch_;
};

// With a standard descriptor closed, the next file the program opened would take it, and the log
// lines would go into that file. With standard output a pipe that nobody reads (hestrel | head -1),
// the log lines are lost, and nothing else: the run still writes its package and removes its work
// directory.
TEST_F(RobustnessTest, ClosedStandardDescriptorsLeaveThePackageAsANormalRunWritesIt) {
  const fs::path normal = out() / "normal.pkg";
  const ProgramRun reference = run_child({.environment = package_only(normal)}, scratch_.path());
  ASSERT_TRUE(reference.exited_with(0)) << reference.standard_error;
  const std::vector<uint8_t> expected = bytes_of(normal);
  ASSERT_FALSE(expected.empty());

  const ChildSetup setups[] = {{.closed = {1}}, {.closed = {0, 1, 2}}, {.output_to_closed_pipe = true}};
  for (ChildSetup setup : setups) {
    SCOPED_TRACE(testing::Message() << setup.closed.size() << " closed, pipe " << setup.output_to_closed_pipe);
    const fs::path package = out() / "closed.pkg";
    fs::remove(package);
    setup.environment = package_only(package);
    const ProgramRun run = run_child(setup, scratch_.path());
    EXPECT_TRUE(run.exited_with(0)) << run.wait_status << " " << run.standard_error;
    EXPECT_EQ(bytes_of(package), expected);
    EXPECT_TRUE(fs::is_empty(scratch_ / "tmp")) << "work directory left behind";
  }
}

// Beyond the file-size limit (ulimit -f) while the package is written: the write fails with EFBIG
// rather than the process dying of SIGXFSZ; the earlier package stays as it was and no temporary file
// is left, while the memory profile, written whole before the failure, stays too.
TEST_F(RobustnessTest, FailedWriteLeavesThePreviousPackageAndNoTemporary) {
  const fs::path package = out() / "mlp.pkg";
  const fs::path profile = out() / "memory.capnp";
  auto environment = package_only(package);
  environment["IPU_MEMORY_PROFILE_OUTPUT"] = profile.string();
  ASSERT_TRUE(run_child({.environment = environment}, scratch_.path()).exited_with(0));
  const std::vector<uint8_t> whole_profile = bytes_of(profile);

  const std::vector<uint8_t> previous{'o', 'l', 'd', ' ', 'p', 'a', 'c', 'k', 'a', 'g', 'e'};
  write_file(package, previous);
  fs::remove(profile);
  const std::vector<std::string> before = {"memory.capnp", "mlp.pkg"};
  // The kernels and the memory profile (55 KB) fit; the package (600 KB) does not.
  const ProgramRun run = run_child({.environment = environment, .file_size_limit = 128 * 1024}, scratch_.path());
  EXPECT_TRUE(run.exited_with(101)) << run.wait_status << " " << run.standard_error;
  EXPECT_EQ(bytes_of(package), previous);
  EXPECT_EQ(bytes_of(profile), whole_profile);
  EXPECT_EQ(names_in(out()), before);
  EXPECT_TRUE(run.standard_error.starts_with("Error: writing IPU_MLP_PACKAGE \"" + package.string() + "\": "))
      << run.standard_error;
  EXPECT_NE(run.standard_error.find("File too large (os error 27)"), std::string::npos) << run.standard_error;
  EXPECT_EQ(std::count(run.standard_error.begin(), run.standard_error.end(), '\n'), 1);
}

// A file written before a later failure stays: here the device cannot be opened after packaging.
TEST_F(RobustnessTest, PackageWrittenBeforeAFailedDeviceRunStays) {
  const fs::path reference = out() / "reference.pkg";
  ASSERT_TRUE(run_child({.environment = package_only(reference)}, scratch_.path()).exited_with(0));

  const fs::path package = out() / "mlp.pkg";
  auto environment = package_only(package);
  environment.erase("IPU_MLP_PACKAGE_ONLY");
  environment["IPU_DEVICE"] = (scratch_ / "no-device").string();
  const ProgramRun run = run_child({.environment = environment}, scratch_.path());
  EXPECT_TRUE(run.exited_with(101)) << run.standard_error;
  EXPECT_EQ(bytes_of(package), bytes_of(reference));
}

// Special files at the output paths are written into, never replaced: a FIFO with its reader waiting
// gets the whole package, a link to the null device stays a link and, where the test may make one, a
// null device node stays a device.
TEST_F(RobustnessTest, SpecialFilesAtTheOutputPathsAreWrittenIntoNotReplaced) {
  const fs::path normal = out() / "normal.pkg";
  ASSERT_TRUE(run_child({.environment = package_only(normal)}, scratch_.path()).exited_with(0));
  const fs::path fifo = out() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path null_link = out() / "null-link";
  fs::create_symlink("/dev/null", null_link);
  const fs::path null_node = out() / "null";
  const bool made_node = ::mknod(null_node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

  auto environment = package_only(fifo);
  environment["IPU_MEMORY_PROFILE_OUTPUT"] = (made_node ? null_node : null_link).string();
  FifoReader reader(fifo);
  const ProgramRun run = run_child({.environment = environment}, scratch_.path());
  EXPECT_TRUE(run.exited_with(0)) << run.wait_status << " " << run.standard_error;
  EXPECT_EQ(reader.finish(), read_text(normal));
  struct stat status {};
  EXPECT_TRUE(::lstat(fifo.c_str(), &status) == 0 && S_ISFIFO(status.st_mode));
  EXPECT_TRUE(fs::is_symlink(null_link));
  if (made_node) {
    EXPECT_TRUE(::lstat(null_node.c_str(), &status) == 0 && S_ISCHR(status.st_mode));
  }
}

// An output over a file the run reads is refused before any work: here the configuration image, which
// a package would otherwise have replaced.
TEST_F(RobustnessTest, OutputOverTheConfigurationImageIsRefusedBeforeAnyWork) {
  const std::string configuration = read_text(config());
  const ProgramRun run = run_child({.environment = package_only(config())}, scratch_.path());
  EXPECT_TRUE(run.exited_with(101)) << run.wait_status;
  EXPECT_EQ(run.standard_error,
            "Error: checking the output paths: Message(\"IPU_MLP_PACKAGE names the same file as IPU_CONFIG\")\n");
  EXPECT_EQ(read_text(config()), configuration);
  EXPECT_FALSE(fs::exists(scratch_ / "tmp")) << "work started";
}

// An output that is the program's own standard output or error, however its path reaches that file,
// would mix with the log lines or replace the file they go to: it is refused before any work, and a
// link at the path stays a link. A null device that standard output also points at (here the one the
// program opens onto a closed descriptor) takes an output in place.
TEST_F(RobustnessTest, OutputOverTheProgramsOwnStreamsIsRefusedBeforeAnyWork) {
  const fs::path stdout_link = out() / "stdout-link";
  fs::create_symlink("/proc/self/fd/1", stdout_link);
  const fs::path stderr_link = out() / "stderr-link";
  fs::create_symlink("/proc/self/fd/2", stderr_link);
  struct Case {
    ChildSetup setup;
    fs::path package;
    std::string stream;
  };
  const Case cases[] = {
      {{}, stdout_link, "standard output"},
      {{.output_to_closed_pipe = true}, stdout_link, "standard output"},
      {{}, scratch_ / "child.stdout", "standard output"},
      {{}, stderr_link, "standard error"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.package.string() + (c.setup.output_to_closed_pipe ? " to a pipe" : ""));
    c.setup.environment = package_only(c.package);
    const ProgramRun run = run_child(c.setup, scratch_.path());
    EXPECT_TRUE(run.exited_with(101)) << run.wait_status;
    EXPECT_EQ(run.standard_error,
              "Error: checking the output paths: Message(\"IPU_MLP_PACKAGE names the same file as the " + c.stream +
                  "\")\n");
    EXPECT_FALSE(fs::exists(scratch_ / "tmp")) << "work started";
  }
  EXPECT_TRUE(fs::is_symlink(stdout_link));
  EXPECT_TRUE(fs::is_symlink(stderr_link));

  const fs::path null_link = out() / "null-link";
  fs::create_symlink("/dev/null", null_link);
  const ProgramRun run = run_child({.environment = package_only(null_link), .closed = {1}}, scratch_.path());
  EXPECT_TRUE(run.exited_with(0)) << run.wait_status << " " << run.standard_error;
  EXPECT_TRUE(fs::is_symlink(null_link));
}

// A TMPDIR that is not there yet and is also the package's path: the run makes it for its work
// directory, sees that the package would be renamed over it, and stops before any kernel is compiled,
// leaving nothing of what it made.
TEST_F(RobustnessTest, OutputThatTheWorkDirectoryIsMadeUnderIsRefusedBeforeAnyWork) {
  const fs::path tmpdir = out() / "newtmp";
  auto environment = package_only(tmpdir);
  environment["TMPDIR"] = tmpdir.string();
  const ProgramRun run = run_child({.environment = environment}, scratch_.path());
  EXPECT_TRUE(run.exited_with(101)) << run.wait_status;
  EXPECT_EQ(run.standard_error,
            "Error: checking the output paths: Message(\"IPU_MLP_PACKAGE names the work directory or a directory "
            "above it\")\n");
  EXPECT_EQ(names_in(out()), std::vector<std::string>{});
}

// The program's standard input joins its output and error: an output that is the same file, named
// by its own path or through a link to the descriptor, is refused before any work and the link stays;
// a character device there takes the output in place, where the descriptor is open for writing.
TEST_F(RobustnessTest, OutputOverTheStandardInputIsRefusedBeforeAnyWork) {
  const fs::path stdin_link = out() / "stdin-link";
  fs::create_symlink("/proc/self/fd/0", stdin_link);
  const fs::path input = out() / "input";
  write_file(input, {'i', 'n'});
  struct Case {
    ChildSetup setup;
    std::string variable;
    fs::path output;
  };
  const Case cases[] = {
      {{.input = input}, "IPU_MLP_PACKAGE", stdin_link},
      {{.input = input}, "IPU_MLP_PACKAGE", input},
      {{.input_from_pipe = true}, "IPU_MEMORY_PROFILE_OUTPUT", stdin_link},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.variable + " " + c.output.string() + (c.setup.input_from_pipe ? " from a pipe" : ""));
    c.setup.environment = package_only(out() / "mlp.pkg");
    c.setup.environment[c.variable] = c.output.string();
    const ProgramRun run = run_child(c.setup, scratch_.path());
    EXPECT_TRUE(run.exited_with(101)) << run.wait_status;
    EXPECT_EQ(run.standard_error, "Error: checking the output paths: Message(\"" + c.variable +
                                      " names the same file as the standard input\")\n");
    EXPECT_FALSE(fs::exists(scratch_ / "tmp")) << "work started";
  }
  EXPECT_TRUE(fs::is_symlink(stdin_link));
  EXPECT_EQ(read_text(input), "in");

  const fs::path null_node = out() / "null";
  if (::mknod(null_node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "making a device node takes root";
  const ProgramRun read_only =
      run_child({.environment = package_only(stdin_link), .input = null_node}, scratch_.path());
  EXPECT_TRUE(read_only.exited_with(101)) << read_only.wait_status;
  EXPECT_EQ(read_only.standard_error,
            "Error: checking the output paths: Message(\"IPU_MLP_PACKAGE leads to descriptor 0, which is not open for "
            "writing\")\n");
  const ProgramRun run =
      run_child({.environment = package_only(stdin_link), .written = {{0, null_node}}}, scratch_.path());
  EXPECT_TRUE(run.exited_with(0)) << run.wait_status << " " << run.standard_error;
  EXPECT_TRUE(fs::is_symlink(stdin_link));
}

// A path through a descriptor that the run opened itself (here "fd3", a link to /proc/self/fd/3, which
// the caller leaves closed) would reach whatever the run holds there: the directory or FIFO of the
// output opened before. It is refused before any work, whatever it leads to, and nothing is written:
// not the log file, not the configuration image, not the FIFO. A descriptor the caller opened takes
// the package in place.
TEST_F(RobustnessTest, PathThroughADescriptorTheRunOpenedItselfIsRefused) {
  const fs::path fd3 = scratch_ / "fd3";
  fs::create_symlink("/proc/self/fd/3", fd3);
  const fs::path fifo = scratch_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string configuration = read_text(config());
  struct Case {
    std::string memory_profile;  // empty: none
    fs::path package;
  };
  const Case cases[] = {
      {(scratch_ / "memory.capnp").string(), fd3 / "child.stdout"},
      {(scratch_ / "memory.capnp").string(), fd3 / "ipu.cfg"},
      {fifo.string(), fd3},
      {"", fd3},
      {"", fd3 / "mlp.pkg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory_profile + " " + c.package.string());
    FifoReader reader(fifo);
    auto environment = package_only(c.package);
    if (!c.memory_profile.empty()) environment["IPU_MEMORY_PROFILE_OUTPUT"] = c.memory_profile;
    const ProgramRun run = run_child({.environment = environment}, scratch_.path());
    EXPECT_TRUE(run.exited_with(101)) << run.wait_status;
    EXPECT_EQ(run.standard_error,
              "Error: checking the output paths: Message(\"IPU_MLP_PACKAGE leads to descriptor 3, which its caller "
              "did not open\")\n");
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(reader.finish(), "");
    EXPECT_EQ(read_text(config()), configuration);
    EXPECT_FALSE(fs::exists(scratch_ / "memory.capnp"));
    EXPECT_FALSE(fs::exists(scratch_ / "tmp")) << "work started";
  }
  EXPECT_TRUE(fs::is_symlink(fd3));

  // A standard stream that the caller closed is one it did not open, although the run puts the null
  // device there.
  const fs::path fd1 = scratch_ / "fd1";
  fs::create_symlink("/proc/self/fd/1", fd1);
  const ProgramRun closed = run_child({.environment = package_only(fd1), .closed = {1}}, scratch_.path());
  EXPECT_TRUE(closed.exited_with(101)) << closed.wait_status;
  EXPECT_EQ(closed.standard_error,
            "Error: checking the output paths: Message(\"IPU_MLP_PACKAGE leads to descriptor 1, which its caller did "
            "not open\")\n");

  const fs::path normal = out() / "normal.pkg";
  ASSERT_TRUE(run_child({.environment = package_only(normal)}, scratch_.path()).exited_with(0));
  FifoReader reader(fifo);
  const ProgramRun run = run_child({.environment = package_only(fd3), .written = {{3, fifo}}}, scratch_.path());
  EXPECT_TRUE(run.exited_with(0)) << run.wait_status << " " << run.standard_error;
  EXPECT_EQ(reader.finish(), read_text(normal));
}

// Whether the process ended within `seconds`; it is left to be waited for.
bool ends_within(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A descriptor that the caller opened for reading only (3<fifo) cannot take the package: opened again
// for writing, the FIFO would have the run as its only reader, and the run would wait for ever once
// it is full. It is refused before any work.
TEST_F(RobustnessTest, DescriptorOpenOnlyForReadingIsRefused) {
  const fs::path fd3 = scratch_ / "fd3";
  fs::create_symlink("/proc/self/fd/3", fd3);
  const fs::path fifo = scratch_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ProgramChild program({.environment = package_only(fd3), .read = {{3, fifo}}}, scratch_.path());
  ASSERT_TRUE(ends_within(program.pid(), 60)) << "the run waits for itself";
  const ProgramRun run = program.wait();
  EXPECT_TRUE(run.exited_with(101)) << run.wait_status;
  EXPECT_EQ(run.standard_error,
            "Error: checking the output paths: Message(\"IPU_MLP_PACKAGE leads to descriptor 3, which is not open for "
            "writing\")\n");
  EXPECT_FALSE(fs::exists(scratch_ / "tmp")) << "work started";
}

// A descriptor open for reading and writing (3<>fifo, as a terminal is) is open for writing: it takes
// the package in place.
TEST_F(RobustnessTest, DescriptorOpenForReadingAndWritingTakesThePackageInPlace) {
  const fs::path fd3 = scratch_ / "fd3";
  fs::create_symlink("/proc/self/fd/3", fd3);
  const fs::path fifo = scratch_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path normal = out() / "normal.pkg";
  ASSERT_TRUE(run_child({.environment = package_only(normal)}, scratch_.path()).exited_with(0));
  FifoReader reader(fifo);
  const ProgramRun run =
      run_child({.environment = package_only(fd3), .read_written = {{3, fifo}}}, scratch_.path());
  EXPECT_TRUE(run.exited_with(0)) << run.wait_status << " " << run.standard_error;
  EXPECT_EQ(reader.finish(), read_text(normal));
}

// Whether `user` may run the built program and the stand-in SDK, and read the kernel sources.
bool build_reachable_by(uid_t user) {
  const auto reachable = run_as({.user = user}, [] {
    const bool ok = ::access(HESTREL_PROGRAM, X_OK) == 0 &&
                    ::access((fs::path(HESTREL_STANDIN_SDK_DIR) / "bin/popc").c_str(), X_OK) == 0 &&
                    ::access((fs::path(HESTREL_DEVICE_DIR) / "static_runtime.S").c_str(), R_OK) == 0;
    return std::string(ok ? "yes" : "no");
  });
  return reachable == "yes";
}

// The user of the runs in a user namespace whose root it is (namespaces_of_4242).
constexpr uid_t user = 4242;

// Everything in the scratch directory made the user's, for a run as that user.
void hand_over(const fs::path& scratch, uid_t owner) {
  for (const auto& entry : fs::recursive_directory_iterator(scratch))
    ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
  ASSERT_EQ(::chown(scratch.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(scratch.c_str(), 0755), 0);
}

// Run by an ordinary user in a user namespace whose root it is, where root's directories show as the
// overflow uid, a run with a TMPDIR of the user's own writes the same package as any run and removes
// its work directory. With TMPDIR unset, /tmp is root's, which the namespace cannot tell from any other
// user outside: the run is refused before any work, saying what to do.
TEST_F(RobustnessTest, RunInAUserNamespaceWhoseRootIsItsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  if (!build_reachable_by(user)) GTEST_SKIP() << "the build is not reachable by another user here";
  const fs::path normal = out() / "normal.pkg";
  ASSERT_TRUE(run_child({.environment = package_only(normal)}, scratch_.path()).exited_with(0));
  hand_over(scratch_.path(), user);

  for (const Identity& identity : namespaces_of_4242()) {
    SCOPED_TRACE(namespace_trace(identity));
    const ProgramRun run =
        run_child({.environment = package_only(out() / "mlp.pkg"), .identity = identity}, scratch_.path());
    if (run.exited_with(ipu_runtime::testing::identity_refused)) GTEST_SKIP() << "the kernel refuses a user namespace";
    EXPECT_TRUE(run.exited_with(0)) << run.wait_status << " " << run.standard_error;
    EXPECT_EQ(read_text(out() / "mlp.pkg"), read_text(normal));
    EXPECT_EQ(names_in(scratch_ / "tmp"), std::vector<std::string>{});
    fs::remove(out() / "mlp.pkg");

    auto environment = package_only(out() / "unset.pkg");
    environment.erase("TMPDIR");
    const ProgramRun unset = run_child({.environment = environment, .identity = identity}, scratch_.path());
    EXPECT_TRUE(unset.exited_with(101)) << unset.wait_status;
    // In a pid namespace of its own, the program is its first process.
    const pid_t pid = identity.proc == ProcView::SubsetPid ? 1 : unset.pid;
    EXPECT_EQ(unset.standard_error, "Error: creating the work directory \"/tmp/tolvane-mlp-" + std::to_string(pid) +
                                        "\": Message(\"TMPDIR reaches /tmp, a directory whose owner is outside this "
                                        "user namespace; TMPDIR must name a directory of the run's own user (uid "
                                        "0)\")\n");
    EXPECT_FALSE(fs::exists(out() / "unset.pkg"));
  }
}

// In such a namespace, a package file of the user's whose access ACL names a user outside it (here
// uid 4343) could not pass that ACL on: the run is refused before any work, and neither output's file
// changes.
TEST_F(RobustnessTest, AclNamingAUserOutsideTheUserNamespaceIsRefusedBeforeAnyWork) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  if (!build_reachable_by(user)) GTEST_SKIP() << "the build is not reachable by another user here";
  const fs::path memory_profile = out() / "memory.capnp";
  const fs::path package = out() / "mlp.pkg";
  write_file(memory_profile, {'m'});
  write_file(package, {'p'});
  hand_over(scratch_.path(), user);
  const std::vector<char> acl = access_acl({{acl_user_obj, 6, acl_no_id},
                                           {acl_named_user, 6, 4343},
                                           {acl_group_obj, 4, acl_no_id},
                                           {acl_mask, 6, acl_no_id},
                                           {acl_other, 0, acl_no_id}});
  ASSERT_TRUE(set_access_acl(package, acl)) << std::strerror(errno);
  auto environment = package_only(package);
  environment["IPU_MEMORY_PROFILE_OUTPUT"] = memory_profile.string();

  for (const Identity& identity : namespaces_of_4242()) {
    SCOPED_TRACE(namespace_trace(identity));
    const ProgramRun run = run_child({.environment = environment, .identity = identity}, scratch_.path());
    if (run.exited_with(ipu_runtime::testing::identity_refused)) GTEST_SKIP() << "the kernel refuses a user namespace";
    EXPECT_TRUE(run.exited_with(101)) << run.wait_status;
    EXPECT_EQ(run.standard_error, "Error: checking the output paths: Message(\"IPU_MLP_PACKAGE names " +
                                      package.string() +
                                      ", whose access ACL names a user or group outside this user namespace\")\n");
    EXPECT_EQ(read_text(memory_profile), "m");
    EXPECT_EQ(read_text(package), "p");
    EXPECT_EQ(acl_of(package), acl);
    EXPECT_FALSE(fs::exists(scratch_ / "tmp")) << "work started";
  }
}

// A character device takes each output in place, so two outputs may go into one (a dry run into a null
// device). Making a device node takes root.
TEST_F(RobustnessTest, TwoOutputsIntoOneCharacterDevice) {
  const fs::path null = out() / "null";
  if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "making a device node takes root";
  auto environment = package_only(null);
  environment["IPU_MEMORY_PROFILE_OUTPUT"] = null.string();
  const ProgramRun run = run_child({.environment = environment}, scratch_.path());
  EXPECT_TRUE(run.exited_with(0)) << run.wait_status << " " << run.standard_error;
  EXPECT_TRUE(S_ISCHR(mode_of(null)));
}

// A TMPDIR that another user made first in a shared directory, as a script that expects the run to
// make it may name, is theirs to swap while the compiler writes there by path: the run is refused
// before any work and makes nothing in it. Planting it takes root.
TEST_F(RobustnessTest, TmpdirThatAnotherUserMadeIsRefusedBeforeAnyWork) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's directory takes root";
  const fs::path shared = scratch_ / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path planted = shared / "hestrel-tmp";
  fs::create_directory(planted);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
  auto environment = package_only(out() / "mlp.pkg");
  environment["TMPDIR"] = planted.string();
  const ProgramRun run = run_child({.environment = environment}, scratch_.path());
  EXPECT_TRUE(run.exited_with(101)) << run.wait_status;
  EXPECT_EQ(run.standard_error, "Error: creating the work directory \"" + planted.string() + "/tolvane-mlp-" +
                                    std::to_string(run.pid) + "\": Message(\"TMPDIR reaches " +
                                    fs::canonical(planted).string() +
                                    ", an entry of another user (uid 65534) in a shared directory; choose a "
                                    "directory that only the run's user (uid 0) controls\")\n");
  EXPECT_TRUE(fs::is_empty(planted));
  EXPECT_FALSE(fs::exists(out() / "mlp.pkg"));
}

// The program itself is something the run runs: naming its executable is refused, and it stays.
TEST_F(RobustnessTest, OutputOverTheProgramItselfIsRefused) {
  const fs::path program = scratch_ / "hestrel";
  std::error_code linked;
  fs::create_hard_link(HESTREL_PROGRAM, program, linked);
  if (linked) fs::copy_file(HESTREL_PROGRAM, program);
  const auto size = fs::file_size(program);
  const ProgramRun run = run_child({.environment = package_only(program), .program = program}, scratch_.path());
  EXPECT_TRUE(run.exited_with(101)) << run.wait_status;
  EXPECT_EQ(run.standard_error,
            "Error: checking the output paths: Message(\"IPU_MLP_PACKAGE names the same file as the program's "
            "executable\")\n");
  EXPECT_EQ(fs::file_size(program), size);
  EXPECT_EQ(fs::file_size(HESTREL_PROGRAM), size);
}

TEST_F(RobustnessTest, ConfigurationImageFarTooLargeIsRefusedBeforeItIsRead) {
  const fs::path huge = scratch_ / "huge.cfg";
  write_file(huge, {'I', 'P', 'U', 'C', 'F', 'G', '1', 0});
  fs::resize_file(huge, uint64_t{1} << 30);  // sparse: takes no room
  for (const fs::path& image : {huge, fs::path("/dev/zero")}) {
    auto environment = package_only(out() / "mlp.pkg");
    environment["IPU_CONFIG"] = image.string();
    const ProgramRun run = run_child({.environment = environment}, scratch_.path());
    EXPECT_TRUE(run.exited_with(101)) << run.wait_status;
    EXPECT_EQ(run.standard_error, "Error: reading IPU_CONFIG \"" + image.string() +
                                      "\": Message(\"file is larger than a configuration image can be "
                                      "(16777228 bytes)\")\n");
  }
}

// An SDK whose compiler records its process id and then runs for half a minute.
void write_slow_sdk(const fs::path& sdk, const fs::path& pid_file) {
  write_file(sdk / "bin/popc", {});
  std::ofstream(sdk / "bin/popc") << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 30\n";
  fs::permissions(sdk / "bin/popc", fs::perms::owner_all);
  write_file(sdk / "bin/ipu/tile_bootloader_ipu2.elf", {0x7F, 'E', 'L', 'F'});
}

// The compiler's process id once it has written it, or 0 after ten seconds.
pid_t compiler_pid(const fs::path& pid_file) {
  for (int i = 0; i < 1000; ++i) {
    const std::string text = read_text(pid_file);
    if (text.ends_with('\n')) return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Whether the process ended (killed) within five seconds. This process is made the subreaper of its
// descendants, so that an orphaned compiler becomes its child and can be waited for.
bool ended_within_five_seconds(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

TEST_F(RobustnessTest, TerminatedProgramTakesItsCompilerWithIt) {
  const fs::path sdk = scratch_ / "sdk";
  const fs::path pid_file = scratch_ / "popc.pid";
  write_slow_sdk(sdk, pid_file);
  auto environment = package_only(out() / "mlp.pkg");
  environment["POPLAR_SDK_ENABLED"] = sdk.string();

  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ProgramChild program({.environment = environment}, scratch_.path());
  const pid_t compiler = compiler_pid(pid_file);
  ASSERT_NE(compiler, 0) << read_text(scratch_ / "child.stderr");
  ::kill(program.pid(), SIGTERM);
  const ProgramRun run = program.wait();
  EXPECT_TRUE(WIFSIGNALED(run.wait_status) && WTERMSIG(run.wait_status) == SIGTERM) << run.wait_status;
  EXPECT_TRUE(ended_within_five_seconds(compiler)) << "the compiler outlived the program";
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
