// The program's run at its default shape, in process: the package-only run, and the run that goes on to
// the device on a machine that has none. At the smallest shape that plans: a packaging failure after
// the memory profile, and the built program's package-only run with malformed run options.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hestrel/path_walk.hpp"
#include "hestrel/program.hpp"
#include "ipu_common/log.hpp"
#include "support/program_support.hpp"

using ipu_common::log::CapturedEvent;
using ipu_common::log::ScopedCapture;
using ipu_runtime::testing::read_text;
using ipu_runtime::testing::run_program;
using ipu_runtime::testing::ScratchDirectory;
using ipu_runtime::testing::TableEnvironment;
using ipu_runtime::testing::write_file;
namespace fs = std::filesystem;
namespace hestrel = ipu_runtime::hestrel;

namespace {

// A platform whose every call is a test failure: the package-only run must never reach the device.
class UntouchablePlatform final : public ipu_driver::Platform {
 public:
  int open(const char* path, int) override { return touched("open ", path); }
  int close(int) override { return touched("close"); }
  void* map_window(int, std::size_t) override {
    touched("map_window");
    return nullptr;
  }
  int unmap_window(void*, std::size_t) override { return touched("unmap_window"); }
  int ioctl(int, uint64_t, uint64_t) override { return touched("ioctl"); }
  bool read_register(void*, uint32_t, uint32_t&) override { return touched("read_register") == 0; }
  bool write_register(void*, uint32_t, uint32_t) override { return touched("write_register") == 0; }
  int block_all_signals() override { return touched("block_all_signals"); }
  std::size_t page_size() override { return static_cast<std::size_t>(touched("page_size")); }
  std::chrono::nanoseconds monotonic_now() override { return std::chrono::nanoseconds(touched("monotonic_now")); }
  void sleep(std::chrono::nanoseconds) override { touched("sleep"); }

 private:
  static int touched(const std::string& what, const char* path = "") {
    ADD_FAILURE() << "the device was touched: " << what << path;
    errno = ENODEV;
    return -1;
  }
};

std::vector<std::pair<std::string, std::string>> fields(const CapturedEvent& event) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : event.fields) out.emplace_back(field.name, event.value(field.name).value_or("<absent>"));
  return out;
}

class DefaultShapeRun : public ::testing::Test {
 protected:
  DefaultShapeRun() {
    write_file(scratch_ / "ipu.cfg", {'I', 'P', 'U', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0});
    environment_.set("POPLAR_SDK_ENABLED", HESTREL_STANDIN_SDK_DIR);
    environment_.set("IPU_CONFIG", (scratch_ / "ipu.cfg").string());
    environment_.set("TMPDIR", (scratch_ / "tmp").string());
  }

  fs::path work_directory() const { return scratch_ / "tmp" / ("tolvane-mlp-" + std::to_string(process_id)); }

  static constexpr int process_id = 4242;
  ScratchDirectory scratch_;
  TableEnvironment environment_;
};

// The main job: 512 x 2048, 8 layers, packaged over 1472 tiles and written, without a device.
TEST_F(DefaultShapeRun, PackageOnlyWritesThePackageAndTheMemoryProfileAndNeverTouchesTheDevice) {
  const fs::path package = scratch_ / "mlp.capnp";
  const fs::path memory_profile = scratch_ / "memory.capnp";
  environment_.set("IPU_MLP_PACKAGE", package.string());
  environment_.set("IPU_MEMORY_PROFILE_OUTPUT", memory_profile.string());
  environment_.set("IPU_MLP_PACKAGE_ONLY", "");  // present, empty
  // Would fail if read: the cycle clock is only read after a device run.
  environment_.set("IPU_CLOCK_HZ", "not a number");

  UntouchablePlatform platform;
  ScopedCapture capture{ipu_common::log::Filter(ipu_common::log::Level::Info)};
  const auto result = hestrel::run(environment_.environment(), process_id, hestrel::open_descriptors(), platform);
  ASSERT_TRUE(result) << result.error().debug_string();
  EXPECT_EQ(hestrel::exit_status(result), 0);

  std::vector<const CapturedEvent*> events;
  for (const CapturedEvent& event : capture.events())
    if (event.target == "hestrel") events.push_back(&event);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->message, "wrote MLP allocator profile");
  EXPECT_EQ(events[0]->value("tiles"), "1472");
  EXPECT_EQ(events[0]->value("path"), memory_profile.string());

  const CapturedEvent& packaged = *events[1];
  EXPECT_EQ(packaged.message, "packaged FP32 MLP");
  auto packaged_fields = fields(packaged);
  ASSERT_EQ(packaged_fields.size(), 7u);
  EXPECT_EQ(packaged_fields[5].first, "compile_ms");
  packaged_fields.erase(packaged_fields.begin() + 5);
  // 4 x (512 x 2048 + 8 x 2048 x 2048) input bytes.
  EXPECT_EQ(packaged_fields, (std::vector<std::pair<std::string, std::string>>{{"batch", "512"},
                                                                              {"width", "2048"},
                                                                              {"layers", "8"},
                                                                              {"row_block_dimension", "13"},
                                                                              {"phases", "530"},
                                                                              {"input_bytes", "138412032"}}));

  EXPECT_GT(fs::file_size(package), 0u);
  EXPECT_GT(fs::file_size(memory_profile), 0u);
  EXPECT_FALSE(fs::exists(work_directory()));
}

// Without IPU_MLP_PACKAGE_ONLY the run goes on to the device after packaging; here there is none. The
// work directory stays, with the GEMM kernel compiled for the plan's row blocks of 12 and 13.
TEST_F(DefaultShapeRun, WithoutTheDeviceTheRunEndsAfterPackagingAtOpen) {
  environment_.set("IPU_DEVICE", (scratch_ / "ipu0").string());
  ScopedCapture capture{ipu_common::log::Filter(ipu_common::log::Level::Info)};
  const auto result =
      hestrel::run(environment_.environment(), process_id, hestrel::open_descriptors(), ipu_driver::linux_platform());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "open IPU device: No such file or directory (os error 2)");
  EXPECT_EQ(hestrel::exit_status(result), 101);
  EXPECT_EQ(capture.sink().with_message("packaged FP32 MLP").size(), 1u);
  EXPECT_EQ(capture.sink().with_message("FP32 MLP passed").size(), 0u);

  const auto metadata = nlohmann::json::parse(read_text(work_directory() / "mlp-gemm.json"));
  EXPECT_EQ(metadata.at("definitions").get<std::vector<std::string>>(),
            (std::vector<std::string>{"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=12",
                                      "-DGEMM_LARGE_ROWS=13"}));
}

// The smallest shape that plans: one 12-row block of a 64-wide matrix, one layer.
class SmallShapeRun : public DefaultShapeRun {
 protected:
  SmallShapeRun() {
    environment_.set("IPU_MLP_BATCH", "12");
    environment_.set("IPU_MLP_WIDTH", "64");
    environment_.set("IPU_MLP_LAYERS", "1");
  }
};

// The memory profile is written before packaging, so a packaging failure leaves it written and logged.
// Here the SDK's compiler builds the runtime kernel from the GELU source: its object has none of the
// runtime's routines, and packaging fails in the linker. The device is never reached.
TEST_F(SmallShapeRun, APackagingFailureLeavesTheMemoryProfileWritten) {
  const fs::path standin = HESTREL_STANDIN_SDK_DIR;
  const fs::path sdk = scratch_ / "sdk";
  fs::create_directories(sdk / "bin");
  fs::create_symlink(standin / "bin" / "pop-objdump", sdk / "bin" / "pop-objdump");
  std::ofstream(sdk / "bin" / "popc") << "#!/bin/sh\n"
                                         "for a do\n"
                                         "  shift\n"
                                         "  case \"$a\" in */static_runtime.S) a=\"${a%static_runtime.S}gelu_relayout_f32.S\" ;; esac\n"
                                         "  set -- \"$@\" \"$a\"\n"
                                         "done\n"
                                         "exec '"
                                      << (standin / "bin" / "popc").string() << "' \"$@\"\n";
  fs::permissions(sdk / "bin" / "popc", fs::perms::owner_all);
  environment_.set("POPLAR_SDK_ENABLED", sdk.string());
  environment_.set("IPU_BOOTLOADER", (standin / "bin" / "ipu" / "tile_bootloader_ipu2.elf").string());
  const fs::path memory_profile = scratch_ / "memory.capnp";
  environment_.set("IPU_MEMORY_PROFILE_OUTPUT", memory_profile.string());

  UntouchablePlatform platform;
  ScopedCapture capture{ipu_common::log::Filter(ipu_common::log::Level::Info)};
  const auto result = hestrel::run(environment_.environment(), process_id, hestrel::open_descriptors(), platform);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().elf_error(), nullptr) << result.error().debug_string();
  EXPECT_EQ(hestrel::exit_status(result), 101);
  ASSERT_TRUE(fs::exists(memory_profile));
  EXPECT_GT(fs::file_size(memory_profile), 0u);
  EXPECT_EQ(capture.sink().with_message("wrote MLP allocator profile").size(), 1u);
  EXPECT_TRUE(capture.sink().with_message("packaged FP32 MLP").empty());
}

// The run options are read just before the device run, so the built program, stopping after packaging,
// never reads malformed jitter variables and exits 0.
TEST_F(SmallShapeRun, TheProgramPackagesOnlyWithoutReadingTheRunOptions) {
  const auto run = run_program({{"POPLAR_SDK_ENABLED", HESTREL_STANDIN_SDK_DIR},
                                {"IPU_CONFIG", (scratch_ / "ipu.cfg").string()},
                                {"TMPDIR", (scratch_ / "tmp").string()},
                                {"NO_COLOR", "1"},
                                {"IPU_MLP_BATCH", "12"},
                                {"IPU_MLP_WIDTH", "64"},
                                {"IPU_MLP_LAYERS", "1"},
                                {"IPU_MLP_PACKAGE_ONLY", ""},
                                {"IPU_HOST_WRITE_JITTER_MAX_US", "abc"},
                                {"IPU_HOST_WRITE_JITTER_SEED", "abc"}},
                               scratch_.path());
  EXPECT_TRUE(run.exited_with(0)) << run.wait_status << " " << run.standard_error;
  EXPECT_EQ(run.standard_error, "");
  EXPECT_NE(run.standard_output.find(" INFO packaged FP32 MLP batch=12 width=64 layers=1 "), std::string::npos)
      << run.standard_output;
}

}  // namespace
