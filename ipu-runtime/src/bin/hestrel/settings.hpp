#pragma once
// What the program takes from its environment before it compiles anything: the MLP shape and row
// block, the SDK root, the device configuration and tile bootloader images (read whole now, also for
// a package-only run), the device node, the work directory path and the optional output paths.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hestrel/environment.hpp"
#include "hestrel/failure.hpp"
#include "hestrel/output_paths.hpp"
#include "ipu_common/tile_memory.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime::hestrel {

inline constexpr uint16_t default_batch = 512;
inline constexpr uint16_t default_width = 2048;
inline constexpr uint16_t default_layers = 8;
inline constexpr uint16_t block_dimension = 64;
inline constexpr uint16_t inner_block_dimension = 64;
inline constexpr uint16_t tile_count = 1472;
inline constexpr uint32_t data_base = ipu_common::tile_memory::resident_data_start;
inline constexpr uint32_t data_limit = ipu_common::tile_memory::resident_data_end;
inline constexpr const char* default_bootloader = "bin/ipu/tile_bootloader_ipu2.elf";
inline constexpr const char* default_device = "/dev/ipu0";
inline constexpr uint64_t default_clock_hz = 1'500'000'000;

struct Shape {
  uint16_t batch = 0;
  uint16_t width = 0;
  uint16_t layers = 0;
  uint16_t row_block_dimension = 0;
  friend bool operator==(const Shape&, const Shape&) = default;
};

struct Settings {
  Shape shape;
  std::filesystem::path sdk_root;
  std::vector<uint8_t> configuration;
  std::vector<uint8_t> bootloader;
  std::string device;
  std::filesystem::path work_directory;
  std::optional<std::filesystem::path> memory_profile_output;
  std::optional<std::filesystem::path> profile_output;
  std::optional<std::filesystem::path> package_output;
  bool package_only = false;
  // What the run reads or runs, which no output may be written over.
  std::vector<NamedPath> inputs;
};

// IPU_MLP_BATCH, IPU_MLP_WIDTH, IPU_MLP_LAYERS, then IPU_MLP_ROW_BLOCK, used unchanged when set, or
// else chosen for the shape ("MLP shape has no feasible row blocking" when none is). Refuses a shape
// whose activation matrix the host input generator cannot address, before any host data exists.
StepResult<Shape> read_shape(const Environment& env);

// The shape, then POPLAR_SDK_ENABLED (the empty value counts as absent), IPU_CONFIG and its file,
// IPU_BOOTLOADER or the SDK's bootloader and that file, IPU_DEVICE, the work directory path (under
// TMPDIR), and the output paths given by presence. Later variables are not looked at after a failure.
// Records what the run reads or runs (the images, the SDK tools, the device, the kernel sources),
// which the outputs are checked against when they are opened.
StepResult<Settings> read_settings(const Environment& env, int process_id);

// IPU_CLOCK_HZ, the clock rate that turns profile cycles into time: 1500000000 when absent; zero is
// refused, since every figure divides by it.
Result<uint64_t> read_clock_hz(const Environment& env);

// The file's bytes, or the operating system's error naming the path. A file of more than `limit`
// bytes is refused without reading more than one byte past the limit; `what` names what the file
// was to hold ("a configuration image") in that refusal.
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path, std::size_t limit = SIZE_MAX,
                                       std::string_view what = {});

// Where the run writes the cycle profile: IPU_PROFILE_OUTPUT, except in a package-only run, which
// never writes it (the variable still selects profiled packaging).
std::optional<std::filesystem::path> cycle_profile_output(const Settings& settings);

// The outputs the run writes, with their variables, in reading order.
std::vector<NamedPath> written_outputs(const Settings& settings);

}  // namespace ipu_runtime::hestrel
