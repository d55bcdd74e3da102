// The built program, run with chosen environments: exit status and the diagnostic on standard error.

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/program_support.hpp"

using ipu_runtime::testing::run_program;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::write_file;
namespace fs = std::filesystem;

namespace {

class ProgramRunTest : public ::testing::Test {
 protected:
  ProgramRunTest() { write_file(config(), {'I', 'P', 'U', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0}); }

  fs::path config() const { return scratch_ / "ipu.cfg"; }
  fs::path tmp() const { return scratch_ / "tmp"; }

  // The stand-in SDK and a configuration image; the work directory goes under the scratch directory.
  std::map<std::string, std::string> runnable() const {
    return {{"POPLAR_SDK_ENABLED", HESTREL_STANDIN_SDK_DIR}, {"IPU_CONFIG", config().string()},
            {"TMPDIR", tmp().string()}, {"NO_COLOR", "1"}};
  }

  ScratchDirectory scratch_;
};

TEST_F(ProgramRunTest, EnvironmentRefusalsEndWithStatus101AndTheirText) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string diagnostic;
  };
  const std::vector<Case> cases{
      {{{"IPU_MLP_BATCH", " 512"}}, "Error: reading IPU_MLP_BATCH: Message(\"IPU_MLP_BATCH must be a u16\")\n"},
      {{{"IPU_MLP_ROW_BLOCK", "abc"}},
       "Error: reading IPU_MLP_ROW_BLOCK: Message(\"IPU_MLP_ROW_BLOCK must be a u16: invalid digit found in string\")\n"},
      {{{"IPU_MLP_BATCH", "0"}}, "Error: choosing the row block: Message(\"MLP shape has no feasible row blocking\")\n"},
      {{}, "Error: reading POPLAR_SDK_ENABLED: Message(\"POPLAR_SDK_ENABLED is required\")\n"},
      {{{"POPLAR_SDK_ENABLED", ""}}, "Error: reading POPLAR_SDK_ENABLED: Message(\"POPLAR_SDK_ENABLED is required\")\n"},
      {{{"POPLAR_SDK_ENABLED", HESTREL_STANDIN_SDK_DIR}}, "Error: reading IPU_CONFIG: Message(\"IPU_CONFIG is required\")\n"},
  };
  for (const Case& c : cases) {
    const auto run = run_program(c.environment, scratch_.path());
    EXPECT_TRUE(run.exited_with(101)) << run.wait_status << " " << run.standard_error;
    EXPECT_EQ(run.standard_error, c.diagnostic);
    EXPECT_EQ(run.standard_output, "");
  }
}

// The planner refuses a zero row block; the program ends with its error, not a crash, and leaves the
// work directory with the two kernels compiled before planning.
TEST_F(ProgramRunTest, ZeroRowBlockEndsWithThePlannersError) {
  auto environment = runnable();
  environment["IPU_MLP_ROW_BLOCK"] = "0";
  const auto run = run_program(environment, scratch_.path());
  EXPECT_TRUE(run.exited_with(101)) << run.wait_status << " " << run.standard_error;
  EXPECT_NE(run.standard_error.find("blocked GEMM requires a non-zero row block dimension"), std::string::npos)
      << run.standard_error;
  EXPECT_EQ(std::count(run.standard_error.begin(), run.standard_error.end(), '\n'), 1);

  const fs::path work = tmp() / ("tolvane-mlp-" + std::to_string(run.pid));
  EXPECT_EQ(fs::status(work).permissions(), fs::perms::owner_all);
  for (const char* file : {"mlp-runtime.gp", "mlp-runtime.o", "mlp-runtime.json", "mlp-gelu.gp", "mlp-gelu.o",
                           "mlp-gelu.json"})
    EXPECT_TRUE(fs::exists(work / file)) << file;
  EXPECT_FALSE(fs::exists(work / "mlp-gemm.o"));
}

// The memory profile is written after the host data, with one tile memory map per tile of the card.
TEST_F(ProgramRunTest, MemoryProfileWrittenAndLogged) {
  auto environment = runnable();
  environment["IPU_MLP_BATCH"] = "26";
  environment["IPU_MLP_WIDTH"] = "128";
  environment["IPU_MLP_LAYERS"] = "2";
  const fs::path profile = scratch_ / "memory.capnp";
  environment["IPU_MEMORY_PROFILE_OUTPUT"] = profile.string();
  const auto run = run_program(environment, scratch_.path());
  ASSERT_TRUE(fs::exists(profile)) << run.standard_error;
  EXPECT_GT(fs::file_size(profile), 0u);
  EXPECT_NE(run.standard_output.find(" INFO wrote MLP allocator profile path=" + profile.string() + " tiles=1472\n"),
            std::string::npos)
      << run.standard_output;
}

}  // namespace
