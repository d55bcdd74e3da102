/*
 * Checks the two output writers against real files in a scratch directory: a package written
 * through an OutputFile over old content, and a cycle profile decoded from host result bytes,
 * written, and logged with its cycles, time and throughput. Each output is first opened the way
 * the program opens it, then handed to the writer. A failing write, from an invalid package, a
 * zero clock rate or short samples, leaves no file at the path and, for profiles, no log event.
 */
#include "hestrel/outputs.hpp"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "ipu_common/log.hpp"

#include "program/open_output.hpp"
#include "support/failure.hpp"
#include "support/program_support.hpp"

using ipu_runtime::Error;
using ipu_runtime::hestrel::OutputFile;
using ipu_runtime::hestrel::write_cycle_profile;
using ipu_runtime::hestrel::write_package;
using ipu_runtime::testing::open_output;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::TableEnvironment;
using ipu_runtime::testing::write_file;
using ipu_runtime_testing::failure;
namespace fs = std::filesystem;

namespace {

ipu_package::Application one_tile() {
  ipu_package::Application application;
  ipu_package::TileImage tile;
  tile.physical_tile = 3;
  tile.entry_point = 0x4C010;
  application.tiles.push_back(tile);
  return application;
}

// An output's file, opened as the program opens it.
OutputFile opened(const fs::path& path) {
  auto file = open_output(path);
  EXPECT_TRUE(file) << file.error().debug_string();
  return *std::move(file);
}

TEST(ProgramOutputs, PackageWrittenOverAnOldFile) {
  ScratchDirectory scratch;
  const fs::path path = scratch / "mlp.pkg";
  // A larger old file goes first: the size check below fails unless the write replaces the old
  // 100000 bytes rather than writing over their start.
  write_file(path, std::vector<uint8_t>(100000, 0xEE));
  OutputFile file = opened(path);
  ASSERT_TRUE(write_package(file, one_tile()));
  ASSERT_TRUE(fs::exists(path));
  EXPECT_GT(fs::file_size(path), 0u);
  EXPECT_LT(fs::file_size(path), 100000u);
}

TEST(ProgramOutputs, InvalidPackageIsThePackageErrorAndLeavesNoFile) {
  ScratchDirectory scratch;
  OutputFile file = opened(scratch / "mlp.pkg");
  // An application with no tiles fails the package check, and although the output was already
  // opened, nothing remains at its path afterwards.
  const auto error = failure(write_package(file, ipu_package::Application{}));
  ASSERT_TRUE(error);
  ASSERT_NE(error->package_error(), nullptr) << error->debug_string();
  EXPECT_EQ(error->to_string(), "invalid package: application has no tiles");
  EXPECT_FALSE(fs::exists(scratch / "mlp.pkg"));
}

// Profile samples after 8 bytes of matrix: tile 5 with three boundary stamps for two steps (100 to
// 1600), tile 6 with one start/end pair (0 to 3000).
class CycleProfileTest : public ::testing::Test {
 protected:
  CycleProfileTest() {
    layout.output_offset = 8;
    // Tile 5 reads three words from byte 0 of the samples and tile 6 reads two words from byte 12,
    // both counted from output_offset.
    layout.tiles = {ipu_runtime::ProfileTileLayout{5, 0, {step(0), step(1)}, true},
                    ipu_runtime::ProfileTileLayout{6, 12, {step(0)}, false}};
    output.assign(8, 0xAA);
    // Each word goes in little-endian, low byte first, so 100 becomes 64 00 00 00 in hex.
    for (const uint32_t word : {100u, 400u, 1600u, 0u, 3000u})
      for (int b = 0; b < 4; ++b) output.push_back(static_cast<uint8_t>(word >> (8 * b)));
  }

  static ipu_package::ProfileStep step(uint32_t index) {
    ipu_package::ProfileStep s;
    s.local_index = index;
    return s;
  }

  OutputFile output_file() const { return opened(path); }

  // Declared before path, which is built from it during member initialization in declaration
  // order.
  ScratchDirectory scratch_;
  const fs::path path = scratch_ / "profile.capnp";
  ipu_runtime::ProfileLayout layout;
  std::vector<uint8_t> output;
  // Going by the tflops figure below, the first three values give 2 x 512 x 2048 x 2048 x 8
  // floating-point operations.
  const ipu_runtime::hestrel::Shape shape{512, 2048, 8, 13};
};

TEST_F(CycleProfileTest, WrittenAndLoggedWithItsFigures) {
  ipu_common::log::ScopedCapture capture;
  OutputFile file = output_file();
  ASSERT_TRUE(write_cycle_profile(TableEnvironment().environment(), file, layout, output, shape));
  EXPECT_GT(fs::file_size(path), 0u);
  const auto events = capture.sink().with_message("wrote MLP cycle profile");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->value("path"), path.string());
  // 3000 is tile 6's span from 0 to 3000, which encloses all of tile 5's stamps from 100 to 1600.
  EXPECT_EQ(events[0]->value("graph_cycles"), "3000");
  EXPECT_EQ(events[0]->value("graph_ms"), "0.002");           // at the default 1.5 GHz
  EXPECT_EQ(events[0]->value("gemm_tflops"), "17179.869184");  // 2 x 512 x 2048^2 x 8 in 2 us
}

TEST_F(CycleProfileTest, ClockRateFromTheEnvironment) {
  ipu_common::log::ScopedCapture capture;
  OutputFile file = output_file();
  ASSERT_TRUE(write_cycle_profile(TableEnvironment({{"IPU_CLOCK_HZ", "1000000"}}).environment(), file, layout,
                                  output, shape));
  const auto events = capture.sink().with_message("wrote MLP cycle profile");
  ASSERT_EQ(events.size(), 1u);
  // 3000 cycles at 1 MHz is 3 ms.
  EXPECT_EQ(events[0]->value("graph_ms"), "3.0");
}

TEST_F(CycleProfileTest, ZeroClockRateOrUndecodableSamplesWriteNothing) {
  ipu_common::log::ScopedCapture capture;
  OutputFile file = output_file();
  const auto zero = failure(
      write_cycle_profile(TableEnvironment({{"IPU_CLOCK_HZ", "0"}}).environment(), file, layout, output, shape));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->to_string(), "IPU_CLOCK_HZ must be an integer: number would be zero for non-zero type");
  // Dropping the last byte leaves tile 6's second word, bytes 24 to 27 of the 28-byte output,
  // incomplete.
  output.resize(output.size() - 1);
  const auto short_output = failure(write_cycle_profile(TableEnvironment().environment(), file, layout, output, shape));
  ASSERT_TRUE(short_output);
  EXPECT_EQ(short_output->to_string(), "profile tile range exceeds host result");
  // The same opened output served both failures, and neither left a file behind.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(capture.sink().with_message("wrote MLP cycle profile").empty());
}

}  // namespace
