// Memory that runs out while the settings are read is placed at the step that was reading: an image
// is read inside its step, never before it.

#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hestrel/program.hpp"
#include "hestrel/settings.hpp"
#include "support/failing_allocations.hpp"
#include "support/program_support.hpp"

using ipu_runtime::hestrel::Failure;
using ipu_runtime::hestrel::read_settings;
using ipu_runtime::hestrel::Settings;
using ipu_runtime::hestrel::StepResult;
using ipu_runtime::testing::FailingAllocations;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::TableEnvironment;
using ipu_runtime::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Each image in turn is too large for the memory there is, the others small. Whatever else the
// settings allocate stays far below the limit.
TEST(SettingsOutOfMemory, RunningOutWhileReadingAnImageNamesItsStep) {
  // A 512 KiB cap: the 768 KiB image cannot be read under it, while the 16-byte images and the
  // rest of the settings fit easily.
  constexpr size_t limit = 512 * 1024;
  const std::vector<uint8_t> small(16, 0x5A);
  const std::vector<uint8_t> large(768 * 1024, 0xA5);
  ScratchDirectory scratch;
  const fs::path sdk = scratch / "sdk";
  const fs::path sdk_bootloader = sdk / "bin/ipu/tile_bootloader_ipu2.elf";
  const fs::path config = scratch / "ipu.cfg";
  const fs::path bootloader = scratch / "boot.elf";
  struct Case {
    fs::path large_file;
    bool bootloader_variable;
    std::string where;
  };
  const Case cases[] = {
      {config, false, "reading IPU_CONFIG \"" + config.string() + "\""},
      {bootloader, true, "reading IPU_BOOTLOADER \"" + bootloader.string() + "\""},
      {sdk_bootloader, false, "reading the SDK's bootloader \"" + sdk_bootloader.string() + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // All three files are rewritten small for each case, so only the current case's file is large.
    for (const fs::path& file : {config, bootloader, sdk_bootloader}) write_file(file, small);
    write_file(c.large_file, large);
    TableEnvironment table({{"POPLAR_SDK_ENABLED", sdk.string()}, {"IPU_CONFIG", config.string()}});
    // IPU_BOOTLOADER is set only in its own case; without it, the SDK's bootloader is read as the
    // third case expects.
    if (c.bootloader_variable) table.set("IPU_BOOTLOADER", bootloader.string());

    std::optional<StepResult<Settings>> settings;
    bool escaped = false;
    size_t failed = 0;
    {
      // Allocations above the limit fail only inside this scope, and the count of failed
      // allocations is read before the guard ends.
      const FailingAllocations failing = FailingAllocations::above(limit);
      try {
        settings = read_settings(table.environment(), 4242);
      } catch (const std::bad_alloc&) {
        // A bad_alloc that reaches here means no step caught it and turned it into a Failure.
        escaped = true;
      }
      failed = failing.failed();
    }
    // Guards against a pass where nothing was large enough to trip the limit.
    ASSERT_GT(failed, 0u) << "no allocation was made to fail";
    if (escaped) {
      ADD_FAILURE() << "memory ran out outside any step";
      continue;
    }
    ASSERT_FALSE(*settings) << "the settings were read although memory ran out";
    const Failure& failure = settings->error();
    EXPECT_EQ(failure.where(), c.where);
    EXPECT_EQ(failure.detail(), "out of memory");

    ::testing::internal::CaptureStderr();
    // A step failure maps to exit status 101 and prints "Error: " followed by its place and detail
    // on stderr.
    EXPECT_EQ(ipu_runtime::hestrel::exit_status(StepResult<void>(std::unexpected(failure))), 101);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: " + c.where + ": out of memory\n");
  }
}

}  // namespace
