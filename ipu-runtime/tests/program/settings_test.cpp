/*
 * Tests how run settings are read from an environment table: the defaults, how shape, clock and
 * path variables are parsed, the order of lookups, and how early each failure stops reading. The
 * fixture writes a scratch SDK root that holds only a bootloader image, plus a configuration file,
 * and required() builds a TableEnvironment that names just those two. Each test sets more
 * variables, then calls read_settings, read_shape, read_clock_hz or open_outputs and checks the
 * result or the error text. TableEnvironment records every name it is asked for, so tests can
 * prove that reading stopped at the first failing variable.
 */
#include "hestrel/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hestrel/kernels.hpp"
#include "hestrel/outputs.hpp"
#include "hestrel/path_walk.hpp"
#include "support/failure.hpp"
#include "support/program_support.hpp"

using ipu_runtime::Error;
using ipu_runtime::hestrel::open_outputs;
using ipu_runtime::hestrel::read_clock_hz;
using ipu_runtime::hestrel::read_settings;
using ipu_runtime::hestrel::read_shape;
using ipu_runtime::hestrel::Shape;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::TableEnvironment;
using ipu_runtime::testing::write_file;
using ipu_runtime_testing::failure;

namespace {

// The work directory name ends in this id, so with no TMPDIR set the expected directory is
// /tmp/tolvane-mlp-4242.
constexpr int pid = 4242;

// An SDK root holding only its bootloader image, and a configuration file, each with its own bytes.
class SettingsTest : public ::testing::Test {
 protected:
  // Runs before every test, so each test starts with both files present; a test that deletes the
  // SDK bootloader affects only itself.
  SettingsTest() {
    write_file(sdk() / "bin/ipu/tile_bootloader_ipu2.elf", sdk_bootloader);
    write_file(config(), configuration);
  }

  std::filesystem::path sdk() const { return scratch_ / "sdk"; }
  std::filesystem::path config() const { return scratch_ / "ipu.cfg"; }

  // The two required variables and nothing else.
  TableEnvironment required() const {
    return TableEnvironment({{"POPLAR_SDK_ENABLED", sdk().string()}, {"IPU_CONFIG", config().string()}});
  }

  // Falls back to the debug string when there is no message text, so a wrong error kind fails the
  // comparison with readable output instead of dereferencing a null.
  static std::string message(const Error& error) {
    return error.message_text() ? *error.message_text() : error.debug_string();
  }

  ScratchDirectory scratch_;
  // The two byte vectors differ, so an equality check shows which file landed in which settings
  // field.
  const std::vector<uint8_t> sdk_bootloader{0x7F, 'E', 'L', 'F', 1};
  const std::vector<uint8_t> configuration{'I', 'P', 'U', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
};

// With only the required variables set, the shape is 512 x 2048 x 8 with a chosen row block of 13,
// the device is /dev/ipu0, and all four optional outputs are absent.
TEST_F(SettingsTest, DefaultsWithOnlyTheRequiredVariables) {
  TableEnvironment table = required();
  const auto settings = read_settings(table.environment(), pid);
  ASSERT_TRUE(settings) << settings.error().debug_string();
  EXPECT_EQ(settings->shape, (Shape{512, 2048, 8, 13}));
  EXPECT_EQ(settings->sdk_root, sdk());
  EXPECT_EQ(settings->configuration, configuration);
  EXPECT_EQ(settings->bootloader, sdk_bootloader);
  EXPECT_EQ(settings->device, "/dev/ipu0");
  EXPECT_EQ(settings->work_directory, std::filesystem::path("/tmp/tolvane-mlp-4242"));
  EXPECT_FALSE(settings->memory_profile_output);
  EXPECT_FALSE(settings->profile_output);
  EXPECT_FALSE(settings->package_output);
  EXPECT_FALSE(settings->package_only);
}

TEST_F(SettingsTest, ReadsTheVariablesInTableOrder) {
  TableEnvironment table = required();
  ASSERT_TRUE(read_settings(table.environment(), pid));
  const std::vector<std::string> order{
      "IPU_MLP_BATCH", "IPU_MLP_WIDTH", "IPU_MLP_LAYERS", "IPU_MLP_ROW_BLOCK", "POPLAR_SDK_ENABLED",
      "IPU_CONFIG", "IPU_BOOTLOADER", "IPU_DEVICE", "TMPDIR", "IPU_MEMORY_PROFILE_OUTPUT",
      "IPU_PROFILE_OUTPUT", "IPU_MLP_PACKAGE", "IPU_MLP_PACKAGE_ONLY"};
  // The comparison is exact, so on a successful read each variable is looked up once, in this
  // order: shape first, then the required paths, then the optional ones.
  EXPECT_EQ(table.looked_up(), order);
}

TEST_F(SettingsTest, EveryVariableSet) {
  const std::filesystem::path bootloader = scratch_ / "boot.elf";
  write_file(bootloader, {9, 8, 7});
  TableEnvironment table = required();
  // A leading plus sign is accepted, giving a batch of 64.
  table.set("IPU_MLP_BATCH", "+64");
  table.set("IPU_MLP_WIDTH", "128");
  table.set("IPU_MLP_LAYERS", "3");
  table.set("IPU_MLP_ROW_BLOCK", "5");  // not what the chooser picks; used as it stands
  table.set("IPU_BOOTLOADER", bootloader.string());
  table.set("IPU_DEVICE", "/dev/ipu3");
  table.set("TMPDIR", "/var/scratch");
  table.set("IPU_MEMORY_PROFILE_OUTPUT", "mem.capnp");
  // An empty value still counts as set: profile_output holds an empty path rather than being
  // absent.
  table.set("IPU_PROFILE_OUTPUT", "");
  // Bytes that are not valid text are kept in an output path, unlike IPU_DEVICE, which falls back
  // to its default.
  table.set("IPU_MLP_PACKAGE", "out/\xff.pkg");
  // Package-only mode depends only on the variable being present, so an empty value turns it on.
  table.set("IPU_MLP_PACKAGE_ONLY", "");
  const auto settings = read_settings(table.environment(), pid);
  ASSERT_TRUE(settings) << settings.error().debug_string();
  EXPECT_EQ(settings->shape, (Shape{64, 128, 3, 5}));
  EXPECT_EQ(settings->bootloader, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(settings->device, "/dev/ipu3");
  EXPECT_EQ(settings->work_directory, std::filesystem::path("/var/scratch/tolvane-mlp-4242"));
  EXPECT_EQ(settings->memory_profile_output, std::filesystem::path("mem.capnp"));
  EXPECT_EQ(settings->profile_output, std::filesystem::path(""));
  EXPECT_EQ(settings->package_output, std::filesystem::path("out/\xff.pkg"));
  EXPECT_TRUE(settings->package_only);
}

TEST_F(SettingsTest, DeviceThatIsNotTextFallsBackToTheDefault) {
  TableEnvironment table = required();
  table.set("IPU_DEVICE", "/dev/ipu\xff");
  const auto settings = read_settings(table.environment(), pid);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->device, "/dev/ipu0");
}

// In every case the shape check fails before POPLAR_SDK_ENABLED is looked up. Batch, width and
// layers are refused without a parser reason, while row-block errors carry one. Surrounding
// spaces, hexadecimal, signs other than plus, and values above 65535 are all refused.
TEST_F(SettingsTest, ShapeRefusalsAndTheVariablesNotLookedAtAfterThem) {
  struct Case {
    std::map<std::string, std::string> shape;
    std::string text;
  };
  const std::vector<Case> cases{
      {{{"IPU_MLP_BATCH", " 512"}}, "IPU_MLP_BATCH must be a u16"},
      {{{"IPU_MLP_BATCH", "512 "}}, "IPU_MLP_BATCH must be a u16"},
      {{{"IPU_MLP_BATCH", "0x200"}}, "IPU_MLP_BATCH must be a u16"},
      {{{"IPU_MLP_BATCH", "65536"}}, "IPU_MLP_BATCH must be a u16"},
      {{{"IPU_MLP_WIDTH", "2k"}}, "IPU_MLP_WIDTH must be a u16"},
      {{{"IPU_MLP_LAYERS", "-8"}}, "IPU_MLP_LAYERS must be a u16"},
      {{{"IPU_MLP_ROW_BLOCK", "abc"}}, "IPU_MLP_ROW_BLOCK must be a u16: invalid digit found in string"},
      {{{"IPU_MLP_ROW_BLOCK", "70000"}}, "IPU_MLP_ROW_BLOCK must be a u16: number too large to fit in target type"},
      {{{"IPU_MLP_ROW_BLOCK", ""}}, "IPU_MLP_ROW_BLOCK must be a u16: cannot parse integer from empty string"},
      {{{"IPU_MLP_BATCH", "0"}}, "MLP shape has no feasible row blocking"},
      {{{"IPU_MLP_WIDTH", "100"}}, "MLP shape has no feasible row blocking"},
  };
  for (const Case& c : cases) {
    TableEnvironment table = required();
    for (const auto& [name, value] : c.shape) table.set(name, value);
    const auto error = failure(read_settings(table.environment(), pid));
    ASSERT_TRUE(error);
    EXPECT_EQ(message(*error), c.text);
    EXPECT_FALSE(table.was_looked_up("POPLAR_SDK_ENABLED")) << c.text;
  }
}

// A row block that is not text is treated as unset, so the chooser picks 13 for the default shape.
TEST_F(SettingsTest, RowBlockThatIsNotTextIsChosen) {
  TableEnvironment table = required();
  table.set("IPU_MLP_ROW_BLOCK", "1\xff");
  const auto shape = read_shape(table.environment());
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->row_block_dimension, 13);
}

// Zero is neither refused nor replaced by a chosen block; it is passed on as 0.
TEST_F(SettingsTest, ZeroRowBlockIsLeftToThePlanner) {
  TableEnvironment table = required();
  table.set("IPU_MLP_ROW_BLOCK", "0");
  const auto shape = read_shape(table.environment());
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->row_block_dimension, 0);
}

// The input generator addresses element (row, column) as 3 x row + column, which must stay at most 65535.
TEST_F(SettingsTest, ShapeBeyondTheReferenceLimitIsRefusedBeforeAnythingElse) {
  TableEnvironment inside = required();
  inside.set("IPU_MLP_BATCH", "21845");
  inside.set("IPU_MLP_WIDTH", "4");  // 3 x 21844 + 3 = 65535
  inside.set("IPU_MLP_ROW_BLOCK", "13");
  ASSERT_TRUE(read_shape(inside.environment()));

  // The copy keeps the batch and row block, so only the width moves the top address from 65535 to
  // 65536.
  TableEnvironment beyond = inside;
  beyond.set("IPU_MLP_WIDTH", "5");  // 65536
  const auto error = failure(read_settings(beyond.environment(), pid));
  ASSERT_TRUE(error);
  ASSERT_NE(error->message_text(), nullptr) << error->debug_string();
  // Only the prefix is compared, because the message continues past the shape.
  EXPECT_TRUE(error->message_text()->starts_with("MLP shape 21845 x 5 is beyond the host reference's limits"))
      << *error->message_text();
  EXPECT_FALSE(beyond.was_looked_up("POPLAR_SDK_ENABLED"));
}

TEST_F(SettingsTest, RequiredVariables) {
  {
    // With an empty table, the SDK root is the first required variable to fail, and IPU_CONFIG is
    // never looked up.
    TableEnvironment table;
    const auto error = failure(read_settings(table.environment(), pid));
    ASSERT_TRUE(error);
    EXPECT_EQ(message(*error), "POPLAR_SDK_ENABLED is required");
    EXPECT_FALSE(table.was_looked_up("IPU_CONFIG"));
  }
  {
    // The empty value would put the SDK tools in the current directory.
    TableEnvironment table = required();
    table.set("POPLAR_SDK_ENABLED", "");
    const auto error = failure(read_settings(table.environment(), pid));
    ASSERT_TRUE(error);
    EXPECT_EQ(message(*error), "POPLAR_SDK_ENABLED is required");
    EXPECT_FALSE(table.was_looked_up("IPU_CONFIG"));
  }
  {
    // When the SDK root is given but the configuration is not, reading stops before the bootloader
    // variable is consulted.
    TableEnvironment table({{"POPLAR_SDK_ENABLED", sdk().string()}});
    const auto error = failure(read_settings(table.environment(), pid));
    ASSERT_TRUE(error);
    EXPECT_EQ(message(*error), "IPU_CONFIG is required");
    EXPECT_TRUE(table.was_looked_up("POPLAR_SDK_ENABLED"));
    EXPECT_FALSE(table.was_looked_up("IPU_BOOTLOADER"));
  }
}

// The configuration file is read before IPU_BOOTLOADER is looked up, so a missing file ends the
// run with an Io error that carries ENOENT and names the path.
TEST_F(SettingsTest, MissingConfigurationFileEndsBeforeTheBootloader) {
  TableEnvironment table = required();
  const std::filesystem::path missing = scratch_ / "missing.cfg";
  table.set("IPU_CONFIG", missing.string());
  const auto error = failure(read_settings(table.environment(), pid));
  ASSERT_TRUE(error);
  ASSERT_EQ(error->kind(), Error::Kind::Io) << error->debug_string();
  EXPECT_EQ(error->os_error()->code(), ENOENT);
  EXPECT_NE(error->to_string().find(missing.string()), std::string::npos) << error->to_string();
  EXPECT_FALSE(table.was_looked_up("IPU_BOOTLOADER"));
}

TEST_F(SettingsTest, UnreadableBootloaderEndsTheRun) {
  TableEnvironment from_variable = required();
  from_variable.set("IPU_BOOTLOADER", (scratch_ / "absent.elf").string());
  TableEnvironment from_sdk = required();
  // Removing the SDK's image after both tables exist matters only to from_sdk, since from_variable
  // points its bootloader elsewhere.
  std::filesystem::remove(sdk() / "bin/ipu/tile_bootloader_ipu2.elf");
  // Both ways of finding the bootloader end with ENOENT before IPU_DEVICE is looked up.
  for (TableEnvironment* table : {&from_variable, &from_sdk}) {
    const auto error = failure(read_settings(table->environment(), pid));
    ASSERT_TRUE(error);
    ASSERT_EQ(error->kind(), Error::Kind::Io) << error->debug_string();
    EXPECT_EQ(error->os_error()->code(), ENOENT);
    EXPECT_FALSE(table->was_looked_up("IPU_DEVICE"));
  }
}

// No output may be written over what the run reads or runs, however it is spelt: the outputs are
// checked against it when they are opened. A package-only run writes no cycle profile, so that path
// is free. The default device is only named here, never used as an output's path.
TEST_F(SettingsTest, OutputsOverWhatTheRunReadsOrRunsAreRefused) {
  const std::filesystem::path bootloader = scratch_ / "boot.elf";
  write_file(bootloader, {9});
  // The hard link gives the bootloader a second name, so the refusal below must compare file
  // identity, not spelling.
  std::filesystem::create_hard_link(bootloader, scratch_ / "boot-link.elf");
  struct Case {
    std::map<std::string, std::string> variables;
    std::string refusal;  // empty: accepted
  };
  // The ".." and "." paths reach the configuration file and an SDK tool by another spelling. The
  // fixture never creates popc or pop-objdump, yet outputs naming them are still refused. The last
  // case shows a package-only run accepting a profile path over the configuration file.
  std::vector<Case> cases{
      {{{"IPU_MLP_PACKAGE", (sdk() / ".." / "ipu.cfg").string()}}, "IPU_MLP_PACKAGE names the same file as IPU_CONFIG"},
      {{{"IPU_BOOTLOADER", bootloader.string()}, {"IPU_MEMORY_PROFILE_OUTPUT", (scratch_ / "boot-link.elf").string()}},
       "IPU_MEMORY_PROFILE_OUTPUT names the same file as IPU_BOOTLOADER"},
      {{{"IPU_MLP_PACKAGE", (sdk() / "bin/ipu/tile_bootloader_ipu2.elf").string()}},
       "IPU_MLP_PACKAGE names the same file as the SDK's bootloader"},
      {{{"IPU_MLP_PACKAGE", (sdk() / "bin/popc").string()}}, "IPU_MLP_PACKAGE names the same file as the SDK's popc"},
      {{{"IPU_PROFILE_OUTPUT", (sdk() / "bin/./pop-objdump").string()}},
       "IPU_PROFILE_OUTPUT names the same file as the SDK's pop-objdump"},
      {{{"IPU_DEVICE", (scratch_ / "ipu").string()}, {"IPU_MLP_PACKAGE", (scratch_ / "ipu").string()}},
       "IPU_MLP_PACKAGE names the same file as IPU_DEVICE"},
      {{{"IPU_PROFILE_OUTPUT", config().string()}, {"IPU_MLP_PACKAGE_ONLY", ""}}, ""},
  };
  // Each kernel source counts as an input, so an output naming one is refused with the source's
  // name in the message.
  for (const std::string source : {"static_runtime.S", "gelu_relayout_f32.S", "gemm_f32_64_amp.S"})
    cases.push_back({{{"IPU_MLP_PACKAGE", ipu_runtime::hestrel::kernel_source_path(source).string()}},
                     "IPU_MLP_PACKAGE names the same file as the kernel source " + source});
  for (const Case& c : cases) {
    TableEnvironment table = required();
    for (const auto& [name, value] : c.variables) table.set(name, value);
    const auto settings = read_settings(table.environment(), pid);
    // read_settings accepts every case; the refusal comes only from open_outputs, whose error
    // names where it failed.
    ASSERT_TRUE(settings) << settings.error().debug_string();
    const auto outputs = open_outputs(*settings, ipu_runtime::hestrel::open_descriptors());
    if (c.refusal.empty()) {
      EXPECT_TRUE(outputs) << outputs.error().debug_string();
      continue;
    }
    const auto error = failure(outputs);
    ASSERT_TRUE(error) << c.refusal;
    EXPECT_EQ(error->where(), "checking the output paths");
    EXPECT_EQ(message(*error), c.refusal);
  }

  TableEnvironment table = required();
  const auto settings = read_settings(table.environment(), pid);
  ASSERT_TRUE(settings);
  // The default device appears among the inputs under its own name, even though no test output is
  // allowed to use it as a path.
  EXPECT_TRUE(std::ranges::any_of(settings->inputs, [](const auto& input) {
    return input.name == "the default device" && input.path == "/dev/ipu0";
  }));
}

TEST(ClockRate, DefaultValueAndRefusals) {
  // Unset, or not text, gives the default of 1500000000; a plus sign is accepted, and the full u64
  // range up to UINT64_MAX parses.
  EXPECT_EQ(read_clock_hz(TableEnvironment().environment()), 1500000000u);
  EXPECT_EQ(read_clock_hz(TableEnvironment({{"IPU_CLOCK_HZ", "+1000"}}).environment()), 1000u);
  EXPECT_EQ(read_clock_hz(TableEnvironment({{"IPU_CLOCK_HZ", "18446744073709551615"}}).environment()), UINT64_MAX);
  EXPECT_EQ(read_clock_hz(TableEnvironment({{"IPU_CLOCK_HZ", "\xff"}}).environment()), 1500000000u);
  const std::vector<std::pair<std::string, std::string>> refused{
      {"1.5e9", "IPU_CLOCK_HZ must be an integer: invalid digit found in string"},
      {"18446744073709551616", "IPU_CLOCK_HZ must be an integer: number too large to fit in target type"},
      {"", "IPU_CLOCK_HZ must be an integer: cannot parse integer from empty string"},
      // Every profile figure divides by the clock rate.
      {"0", "IPU_CLOCK_HZ must be an integer: number would be zero for non-zero type"},
  };
  for (const auto& [value, text] : refused) {
    const auto error = failure(read_clock_hz(TableEnvironment({{"IPU_CLOCK_HZ", value}}).environment()));
    ASSERT_TRUE(error) << value;
    // Here to_string is compared, so each refusal text includes the variable name and the parser's
    // reason.
    EXPECT_EQ(error->to_string(), text);
  }
}

}  // namespace
