// The program's whole run on the simulated card: the same run() that the program's main calls, with the
// platform seam pointed at a card that plays the MLP package. The card is made from a package built here
// by the program's own steps; packaging is deterministic, so it is the package the program loads (the
// card's bootloader compares every tile's received image with it).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hestrel/host_data.hpp"
#include "hestrel/kernels.hpp"
#include "hestrel/path_walk.hpp"
#include "hestrel/program.hpp"
#include "hestrel/settings.hpp"
#include "ipu_common/log.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_runtime/packaging.hpp"
#include "ipu_runtime/profiling.hpp"
#include "support/mlp_card.hpp"
#include "support/program_support.hpp"
#include "support/run_card.hpp"

using ipu_common::log::CapturedEvent;
using ipu_common::log::Filter;
using ipu_common::log::Level;
using ipu_common::log::ScopedCapture;
using ipu_runtime::testing::MlpBlocks;
using ipu_runtime::testing::MlpCard;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::TableEnvironment;
using ipu_runtime::testing::write_file;
namespace fs = std::filesystem;
namespace hestrel = ipu_runtime::hestrel;

namespace {

// Small enough for the sanitizers, yet planned over the card's 1472 tiles like any other shape, with
// several blocks per matrix and a second layer that reads the first one's output.
constexpr uint16_t batch = 64;
constexpr uint16_t width = 128;
constexpr uint16_t layers = 2;
constexpr int process_id = 5151;

class CardRunTest : public ::testing::Test {
 protected:
  CardRunTest() {
    write_file(scratch_ / "ipu.cfg", ipu_runtime::testing::configuration_image());
    write_file(scratch_ / "boot.elf", ipu_runtime::testing::bootloader_elf());
    environment_.set("POPLAR_SDK_ENABLED", HESTREL_STANDIN_SDK_DIR);
    environment_.set("IPU_CONFIG", (scratch_ / "ipu.cfg").string());
    environment_.set("IPU_BOOTLOADER", (scratch_ / "boot.elf").string());
    environment_.set("TMPDIR", (scratch_ / "tmp").string());
    environment_.set("IPU_MLP_BATCH", std::to_string(batch));
    environment_.set("IPU_MLP_WIDTH", std::to_string(width));
    environment_.set("IPU_MLP_LAYERS", std::to_string(layers));
  }

  // The program's steps up to packaging, done here, and the card that plays their package.
  std::unique_ptr<MlpCard> card(std::optional<ipu_runtime::ProfileGranularity> profiled = {}) {
    const auto shape = hestrel::read_shape(environment_.environment());
    EXPECT_TRUE(shape);
    auto plan = hestrel::plan_mlp(*shape);
    EXPECT_TRUE(plan);
    const MlpBlocks blocks = MlpBlocks::of(*plan);

    const ipu_elf::Toolchain toolchain = ipu_elf::Toolchain::from_sdk(HESTREL_STANDIN_SDK_DIR);
    const fs::path kernels_directory = scratch_ / "kernels";
    hestrel::KernelArtifacts kernels;
    kernels.runtime = hestrel::compile_kernel(toolchain, hestrel::runtime_kernel, kernels_directory).value();
    kernels.gelu = hestrel::compile_kernel(toolchain, hestrel::gelu_kernel, kernels_directory).value();
    kernels.gemm = hestrel::compile_kernel(toolchain, hestrel::gemm_kernel, kernels_directory,
                                           hestrel::gemm_definitions(plan->output).value())
                       .value();
    auto host = hestrel::build_host_data(*plan, *shape);
    EXPECT_TRUE(host);
    const ipu_runtime::ExecutableGraph graph = hestrel::executable_graph(std::move(*plan), std::move(*host));
    const auto objects = hestrel::read_kernel_objects(kernels).value();

    if (profiled) {
      auto packaged = ipu_runtime::package_graph_profiled_with(graph, objects, *profiled);
      EXPECT_TRUE(packaged) << packaged.error().debug_string();
      layout_ = std::move(packaged->second);
      application_ = std::move(packaged->first);
    } else {
      auto packaged = ipu_runtime::package_graph(graph, objects);
      EXPECT_TRUE(packaged) << packaged.error().debug_string();
      application_ = std::move(*packaged);
    }
    return std::make_unique<MlpCard>(application_, blocks, shape->batch, shape->width);
  }

  ipu_runtime::Result<void> run(MlpCard& card) {
    return hestrel::run(environment_.environment(), process_id, hestrel::open_descriptors(), card.rig.card);
  }

  fs::path work_directory() const { return scratch_ / "tmp" / ("tolvane-mlp-" + std::to_string(process_id)); }

  static void expect_clean(MlpCard& card) {
    EXPECT_EQ(card.faults(), std::vector<std::string>{});
    EXPECT_EQ(card.rig.session.faults(), std::vector<std::string>{});
    EXPECT_EQ(card.rig.boot.faults(), std::vector<std::string>{});
    EXPECT_EQ(card.rig.tiles.faults(), std::vector<std::string>{});
  }

  static std::vector<const CapturedEvent*> program_events(const ScopedCapture& capture) {
    std::vector<const CapturedEvent*> events;
    for (const CapturedEvent& event : capture.events())
      if (event.target == "hestrel") events.push_back(&event);
    return events;
  }

  ScratchDirectory scratch_;
  TableEnvironment environment_;
  ipu_package::Application application_;
  ipu_runtime::ProfileLayout layout_;
};

TEST_F(CardRunTest, PackagesLoadsRunsChecksTheOutputAndPasses) {
  auto tiles = card();
  ScopedCapture capture{Filter(Level::Info)};
  const auto result = run(*tiles);
  ASSERT_TRUE(result) << result.error().debug_string();
  EXPECT_EQ(hestrel::exit_status(result), 0);
  expect_clean(*tiles);
  EXPECT_EQ(ipu_driver_testing::compare_loaded_images(tiles->rig.boot, application_), std::vector<std::string>{});

  const auto events = program_events(capture);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->message, "packaged FP32 MLP");
  const CapturedEvent& passed = *events[1];
  EXPECT_EQ(passed.message, "FP32 MLP passed");
  ASSERT_EQ(passed.fields.size(), 5u);
  EXPECT_EQ(passed.value("batch"), "64");
  EXPECT_EQ(passed.value("width"), "128");
  EXPECT_EQ(passed.value("layers"), "2");
  EXPECT_TRUE(passed.value("elapsed_ms"));
  EXPECT_EQ(passed.value("output_bytes"), std::to_string(64 * 128 * 4));
  EXPECT_FALSE(fs::exists(work_directory()));
}

// The smallest shape that plans: one 12-row block of a 64-wide matrix, one layer (a batch of 11 or
// less has no feasible row block).
TEST_F(CardRunTest, TheSmallestShapeThatPlansPassesToo) {
  environment_.set("IPU_MLP_BATCH", "12");
  environment_.set("IPU_MLP_WIDTH", "64");
  environment_.set("IPU_MLP_LAYERS", "1");
  auto tiles = card();
  ScopedCapture capture{Filter(Level::Info)};
  const auto result = run(*tiles);
  ASSERT_TRUE(result) << result.error().debug_string();
  expect_clean(*tiles);
  const auto passed = capture.sink().with_message("FP32 MLP passed");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0]->value("batch"), "12");
  EXPECT_EQ(passed[0]->value("output_bytes"), std::to_string(12 * 64 * 4));
}

// With a cycle profile asked for, the profile's samples come back behind the output and are written
// as a profile the capnp tool reads; the card stamps 100, 150, 200, ... into every sample buffer.
TEST_F(CardRunTest, WithCycleProfilingTheProfileIsWrittenAndDecodes) {
  const fs::path profile = scratch_ / "cycles.capnp";
  environment_.set("IPU_PROFILE_OUTPUT", profile.string());
  environment_.set("IPU_CLOCK_HZ", "1000000");
  // The granularity comes from the process environment: unset, it is Phase.
  ::unsetenv("IPU_PROFILE_AGGREGATE");
  ::unsetenv("IPU_PROFILE_GRANULARITY");
  auto tiles = card(ipu_runtime::ProfileGranularity::Phase);
  ScopedCapture capture{Filter(Level::Info)};
  const auto result = run(*tiles);
  ASSERT_TRUE(result) << result.error().debug_string();
  expect_clean(*tiles);

  std::size_t samples = 0;
  std::size_t longest = 0;
  for (const auto& tile : layout_.tiles) {
    samples += tile.steps.size() + 1;
    longest = std::max(longest, tile.steps.size());
  }
  const auto events = program_events(capture);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]->message, "enabled cycle profiling");
  EXPECT_EQ(events[0]->value("granularity"), "Phase");
  EXPECT_EQ(events[1]->message, "packaged FP32 MLP");
  const CapturedEvent& written = *events[2];
  EXPECT_EQ(written.message, "wrote MLP cycle profile");
  EXPECT_EQ(written.value("path"), profile.string());
  // The longest tile spans 50 cycles per step; at 1 MHz a cycle is a microsecond.
  const uint64_t cycles = 50 * longest;
  EXPECT_EQ(written.value("graph_cycles"), std::to_string(cycles));
  EXPECT_NEAR(std::stod(written.value("graph_ms").value_or("0")), static_cast<double>(cycles) / 1000.0, 1e-9);
  const double operations = 2.0 * batch * width * width * layers;
  EXPECT_NEAR(std::stod(written.value("gemm_tflops").value_or("0")),
              operations / (static_cast<double>(cycles) / 1e6) / 1e12, 1e-9);
  EXPECT_EQ(events[3]->message, "FP32 MLP passed");
  EXPECT_EQ(events[3]->value("output_bytes"), std::to_string(64 * 128 * 4 + 4 * samples));

  const std::string command = std::string(HESTREL_CAPNP_TOOL) + " decode --short -I/usr/include " +
                              HESTREL_SCHEMA_DIR + "/profile.capnp Profile < " + profile.string();
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
  }
  EXPECT_TRUE(text.starts_with("(schemaVersion = 3, clockHz = 1000000, tiles = [(physicalTile = ")) << text.substr(0, 200);
  EXPECT_NE(text.find("startCycle = 100, endCycle = 150"), std::string::npos);
}

// The clock rate is read only after the output check has passed; a malformed one still fails the run,
// before the profile is written and without "FP32 MLP passed".
TEST_F(CardRunTest, AMalformedClockRateFailsAfterTheOutputCheck) {
  const fs::path profile = scratch_ / "cycles.capnp";
  environment_.set("IPU_PROFILE_OUTPUT", profile.string());
  environment_.set("IPU_CLOCK_HZ", "1e9");
  ::unsetenv("IPU_PROFILE_AGGREGATE");
  ::setenv("IPU_PROFILE_GRANULARITY", "graph", 1);
  auto tiles = card(ipu_runtime::ProfileGranularity::Graph);
  ScopedCapture capture{Filter(Level::Info)};
  const auto result = run(*tiles);
  ::unsetenv("IPU_PROFILE_GRANULARITY");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "IPU_CLOCK_HZ must be an integer: invalid digit found in string");
  EXPECT_EQ(hestrel::exit_status(result), 101);
  expect_clean(*tiles);
  EXPECT_EQ(capture.sink().with_message("FP32 MLP passed").size(), 0u);
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(fs::exists(work_directory()));
}

// The output is checked before the cycle profile is decoded: a card that answers with zeros (output
// and samples alike) ends the run with the check's text, and no profile is written.
TEST_F(CardRunTest, AWrongOutputEndsTheRunBeforeTheCycleProfile) {
  environment_.set("IPU_MLP_BATCH", "12");
  environment_.set("IPU_MLP_WIDTH", "64");
  environment_.set("IPU_MLP_LAYERS", "1");
  const fs::path profile = scratch_ / "cycles.capnp";
  environment_.set("IPU_PROFILE_OUTPUT", profile.string());
  ::unsetenv("IPU_PROFILE_AGGREGATE");
  ::setenv("IPU_PROFILE_GRANULARITY", "graph", 1);
  auto tiles = card(ipu_runtime::ProfileGranularity::Graph);
  tiles->rig.session.respond_with([](const ipu_package::HostCall& call, std::span<const uint8_t>) {
    uint64_t size = 0;
    for (const auto& slice : call.outputs) size = std::max(size, slice.file_offset + slice.size);
    return std::vector<uint8_t>(size, 0);
  });
  ScopedCapture capture{Filter(Level::Info)};
  const auto result = run(*tiles);
  ::unsetenv("IPU_PROFILE_GRANULARITY");
  ASSERT_FALSE(result);
  // Element (0, 0) of one layer: GELU of 0.75 x -0.5, beyond the tolerance of 2e-5 from 0.
  EXPECT_EQ(result.error().to_string(), "MLP mismatch at [0, 0]: observed=0.0, expected=-0.13269223, tolerance=2e-5");
  EXPECT_EQ(hestrel::exit_status(result), 101);
  expect_clean(*tiles);
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(capture.sink().with_message("wrote MLP cycle profile").empty());
  EXPECT_TRUE(capture.sink().with_message("FP32 MLP passed").empty());
}

// A card that stops answering at a host phase: the run ends with the session's time-out, carrying both
// summaries, and the program's exit status is 101; the work directory stays.
TEST_F(CardRunTest, AHostPhaseThatNeverEndsFailsWithBothSummaries) {
  auto tiles = card();
  tiles->rig.session.stall_at_phase(1);
  const auto result = run(*tiles);
  ASSERT_FALSE(result);
  const std::string text = result.error().to_string();
  EXPECT_EQ(text.rfind("generated host call graph: device timeout: host call graph phase 1/", 0), 0u) << text;
  EXPECT_NE(text.find("; supervisor states: "), std::string::npos) << text;
  EXPECT_NE(text.find("; device outputs: input@"), std::string::npos) << text;
  EXPECT_NE(text.find(", output@"), std::string::npos) << text;
  EXPECT_EQ(hestrel::exit_status(result), 101);
  EXPECT_TRUE(fs::exists(work_directory() / "mlp-gemm.o"));
}

}  // namespace
