// The one diagnostic line of a failed run: "Error: ", the failing step with the file, variable or
// kernel it concerned, ": " and the error's debug form as the error gives it.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "program/program_child.hpp"
#include "support/program_support.hpp"

using ipu_runtime::testing::run_program;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::small_mlp;
using ipu_runtime::testing::write_file;
namespace fs = std::filesystem;

namespace {

class DiagnosticsTest : public ::testing::Test {
 protected:
  // Each test starts with a 12-byte configuration file at config(), and small() points the run at
  // that file.
  DiagnosticsTest() { write_file(config(), {'I', 'P', 'U', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0}); }

  fs::path config() const { return scratch_ / "ipu.cfg"; }

  // The environment map for a small MLP run, built from the config path and a work directory at
  // scratch/tmp; each test overrides single variables in it.
  std::map<std::string, std::string> small() const { return small_mlp(config(), scratch_ / "tmp"); }

  // Runs the program as a child process in the scratch directory and expects exit status 101. It
  // returns the whole standard error, which the tests compare exactly, trailing newline included.
  std::string diagnostic(const std::map<std::string, std::string>& environment) {
    const auto run = run_program(environment, scratch_.path());
    EXPECT_TRUE(run.exited_with(101)) << run.wait_status << " " << run.standard_error;
    return run.standard_error;
  }

  ScratchDirectory scratch_;
};

// A destination that cannot take its output ends the run before any work, naming the variable.
TEST_F(DiagnosticsTest, OutputPathThatCannotBeWrittenIsRefusedBeforeAnyWork) {
  // A 256-character name is one longer than the usual 255-byte limit for a file name, so creating
  // the file fails with code 36.
  const std::string long_name = (scratch_ / std::string(256, 'n')).string();
  const std::string missing = (scratch_ / "missing/mlp.pkg").string();
  struct Case {
    std::string variable;
    std::string path;
    std::string line;
  };
  // The empty path and the path under a missing directory both fail with code 2, and the scratch
  // directory itself fails with code 21. In each case the variable name comes first and the path
  // is quoted.
  const Case cases[] = {
      {"IPU_MLP_PACKAGE", "",
       "Error: writing IPU_MLP_PACKAGE \"\": Io { operation: \"create \", source: Os { code: 2, message: \"No such "
       "file or directory\" } }\n"},
      {"IPU_MEMORY_PROFILE_OUTPUT", missing,
       "Error: writing IPU_MEMORY_PROFILE_OUTPUT \"" + missing + "\": Io { operation: \"create " + missing +
           "\", source: Os { code: 2, message: \"No such file or directory\" } }\n"},
      {"IPU_PROFILE_OUTPUT", scratch_.path().string(),
       "Error: writing IPU_PROFILE_OUTPUT \"" + scratch_.path().string() + "\": Io { operation: \"create " +
           scratch_.path().string() + "\", source: Os { code: 21, message: \"Is a directory\" } }\n"},
      {"IPU_MLP_PACKAGE", long_name,
       "Error: writing IPU_MLP_PACKAGE \"" + long_name + "\": Io { operation: \"create " + long_name +
           "\", source: Os { code: 36, message: \"File name too long\" } }\n"},
  };
  // Every case starts from a fresh small() map, so only one output variable is ever bad at a time.
  for (const Case& c : cases) {
    auto environment = small();
    environment[c.variable] = c.path;
    EXPECT_EQ(diagnostic(environment), c.line);
    // scratch/tmp is the work directory that small() sets, so its absence shows the path check
    // failed the run before any work began.
    EXPECT_FALSE(fs::exists(scratch_ / "tmp")) << "work started";
  }
}

TEST_F(DiagnosticsTest, DeviceThatCannotBeOpenedIsNamed) {
  auto environment = small();
  environment["IPU_DEVICE"] = "/dev/no-such-ipu";
  EXPECT_EQ(diagnostic(environment),
            "Error: running on device \"/dev/no-such-ipu\": Io { operation: \"open IPU device\", source: Os { code: 2, "
            "message: \"No such file or directory\" } }\n");
}

// The SDK is a scratch directory with a bootloader file and a popc script that always exits with
// status 1. The diagnostic names mlp-runtime, the kernel whose compile failed.
TEST_F(DiagnosticsTest, CompileFailureNamesItsKernel) {
  const fs::path sdk = scratch_ / "sdk";
  write_file(sdk / "bin/ipu/tile_bootloader_ipu2.elf", {0x7F, 'E', 'L', 'F'});
  std::ofstream(sdk / "bin/popc") << "#!/bin/sh\nexit 1\n";
  // Without owner execute permission the script could not be run as a tool at all.
  fs::permissions(sdk / "bin/popc", fs::perms::owner_all);
  auto environment = small();
  environment["POPLAR_SDK_ENABLED"] = sdk.string();
  EXPECT_EQ(diagnostic(environment), "Error: compiling kernel mlp-runtime: Tool(\"popc exited with exit status: 1\")\n");
}

// The newline in the file name appears as a backslash followed by n, both in the quoted path and
// in the error's debug form, so stderr stays one line.
TEST_F(DiagnosticsTest, PathsAreQuotedWithEscapesSoTheLineStaysOne) {
  const fs::path missing = scratch_ / "line\nbreak.cfg";
  auto environment = small();
  environment["IPU_CONFIG"] = missing.string();
  EXPECT_EQ(diagnostic(environment), "Error: reading IPU_CONFIG \"" + scratch_.path().string() +
                                         "/line\\nbreak.cfg\": Io { operation: \"read " + scratch_.path().string() +
                                         "/line\\nbreak.cfg\", source: Os { code: 2, message: \"No such file or "
                                         "directory\" } }\n");
}

TEST_F(DiagnosticsTest, TwoOutputsNamingOneFileAreRefusedBeforeAnyWork) {
  auto environment = small();
  environment["IPU_MEMORY_PROFILE_OUTPUT"] = (scratch_ / "out.capnp").string();
  // The "." component makes the text differ while naming the same file, so the check compares
  // files, not strings; the second variable is the one reported.
  environment["IPU_MLP_PACKAGE"] = (scratch_ / "." / "out.capnp").string();
  EXPECT_EQ(diagnostic(environment),
            "Error: checking the output paths: Message(\"IPU_MLP_PACKAGE names the same file as "
            "IPU_MEMORY_PROFILE_OUTPUT\")\n");
  EXPECT_FALSE(fs::exists(scratch_ / "tmp")) << "work started";
}

}  // namespace
