// Files read whole at start-up are bounded: a file of more than its limit is refused after reading at
// most one byte past it, whatever size it reports.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hestrel/settings.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/loader.hpp"
#include "support/failure.hpp"
#include "support/program_support.hpp"

using ipu_runtime::hestrel::read_file;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::TableEnvironment;
using ipu_runtime::testing::write_file;
using ipu_runtime_testing::failure;
namespace fs = std::filesystem;

namespace {

TEST(BoundedRead, FileOfTheLimitIsReadAndOneByteMoreIsRefused) {
  ScratchDirectory scratch;
  write_file(scratch / "ten", std::vector<uint8_t>(10, 7));
  const auto read = read_file(scratch / "ten", 10, "a test file");
  ASSERT_TRUE(read) << read.error().debug_string();
  EXPECT_EQ(*read, std::vector<uint8_t>(10, 7));

  const auto refused = failure(read_file(scratch / "ten", 9, "a test file"));
  ASSERT_TRUE(refused);
  ASSERT_NE(refused->message_text(), nullptr) << refused->debug_string();
  EXPECT_EQ(*refused->message_text(), "file is larger than a test file can be (9 bytes)");
}

// A device that reports no size and never ends, and a sparse file far beyond the limit.
TEST(BoundedRead, EndlessAndHugeFilesAreRefused) {
  ScratchDirectory scratch;
  write_file(scratch / "huge", {1});
  fs::resize_file(scratch / "huge", uint64_t{1} << 40);
  for (const fs::path& path : {fs::path("/dev/zero"), scratch / "huge"}) {
    const auto refused = failure(read_file(path, 1000, "a test file"));
    ASSERT_TRUE(refused) << path;
    EXPECT_NE(refused->message_text(), nullptr) << refused->debug_string();
  }
}

TEST(BoundedRead, ImageLimitsFollowFromTheFormats) {
  // The header and 16 writes of 8 bytes for each register of the 512 KiB window.
  EXPECT_EQ(ipu_driver::configuration_image_limit, 12u + 8u * 16u * 131072u);
  EXPECT_EQ(ipu_driver::loader::bootloader_file_limit, 1048576u);
}

// The settings read both images with their limits: one byte more than a limit is refused, naming
// what the file was to hold.
TEST(BoundedRead, SettingsRefuseImagesBeyondTheirLimits) {
  ScratchDirectory scratch;
  write_file(scratch / "sdk/bin/ipu/tile_bootloader_ipu2.elf", {0x7F});
  write_file(scratch / "ipu.cfg", {'I'});
  fs::resize_file(scratch / "ipu.cfg", ipu_driver::configuration_image_limit + 1);
  write_file(scratch / "boot.elf", {0x7F});
  fs::resize_file(scratch / "boot.elf", ipu_driver::loader::bootloader_file_limit + 1);
  struct Case {
    const char* bootloader;
    std::string where;
    std::string text;
  };
  TableEnvironment table({{"POPLAR_SDK_ENABLED", (scratch / "sdk").string()},
                          {"IPU_CONFIG", (scratch / "ipu.cfg").string()}});
  const auto configuration = failure(ipu_runtime::hestrel::read_settings(table.environment(), 1));
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->where(), "reading IPU_CONFIG \"" + (scratch / "ipu.cfg").string() + "\"");
  EXPECT_EQ(*configuration->message_text(), "file is larger than a configuration image can be (16777228 bytes)");

  fs::resize_file(scratch / "ipu.cfg", ipu_driver::configuration_image_limit);
  table.set("IPU_BOOTLOADER", (scratch / "boot.elf").string());
  const auto bootloader = failure(ipu_runtime::hestrel::read_settings(table.environment(), 1));
  ASSERT_TRUE(bootloader);
  EXPECT_EQ(bootloader->where(), "reading IPU_BOOTLOADER \"" + (scratch / "boot.elf").string() + "\"");
  EXPECT_EQ(*bootloader->message_text(), "file is larger than a bootloader image can be (1048576 bytes)");

  fs::resize_file(scratch / "boot.elf", ipu_driver::loader::bootloader_file_limit);
  EXPECT_TRUE(ipu_runtime::hestrel::read_settings(table.environment(), 1));
}

}  // namespace
