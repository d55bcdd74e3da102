#pragma once
// Running a finished application package on the accelerator: the run options read from the
// environment, and the device run that boots the tiles, loads the package, drives its single host call
// through a host session, completes the final acknowledgement, checks the runtime completion word and
// returns the host output image.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_driver/platform.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"

namespace ipu_runtime {

// Environment variables of the run options.
inline constexpr const char* jitter_max_variable = "IPU_HOST_WRITE_JITTER_MAX_US";
inline constexpr const char* jitter_seed_variable = "IPU_HOST_WRITE_JITTER_SEED";

// The random delay the host session draws before each of its synchronisation writes.
struct HostWriteJitter {
  uint64_t seed = 0;
  // Inclusive upper bound, whole microseconds; zero means no delay in the session.
  std::chrono::duration<uint64_t, std::micro> max_delay{0};
  friend bool operator==(const HostWriteJitter&, const HostWriteJitter&) = default;
};

// The options of one device run. A value-initialised HostRunOptions is the default: no jitter.
struct HostRunOptions {
  std::optional<HostWriteJitter> write_jitter;

  // Reads IPU_HOST_WRITE_JITTER_MAX_US and, only when that is set, IPU_HOST_WRITE_JITTER_SEED (a
  // seed drawn from a process-wide generator when unset). Either malformed is an error.
  static Result<HostRunOptions> from_environment();
  friend bool operator==(const HostRunOptions&, const HostRunOptions&) = default;
};

// One environment value read as an unsigned 64-bit number: decimal, or hexadecimal after a lower-case
// "0x", each with at most one leading "+". `value` is the variable's raw bytes; `name` names it in the
// messages. A plain function of its text, so that it can be fuzzed.
Result<uint64_t> parse_environment_number(std::string_view name, std::string_view value);

// The variable read by parse_environment_number; nothing when it is unset.
Result<std::optional<uint64_t>> optional_environment_number(const char* name);

// The prefix of `input` that `call` reads: up to the furthest end of its input slices (0 without any).
Result<std::span<const uint8_t>> call_input(const ipu_package::HostCall& call, std::span<const uint8_t> input);

// The device run on the real device node at `device_path`. Blocks every signal of the calling thread
// for good. The output image is as long as the furthest output slice end over all calls; bytes no
// slice of the call covers are zero.
Result<std::vector<uint8_t>> run_host_with_options(const ipu_package::Application& application,
                                                   std::span<const uint8_t> bootloader_image,
                                                   std::span<const uint8_t> configuration_image,
                                                   std::string_view device_path, std::span<const uint8_t> input,
                                                   HostRunOptions options);

// The same through another platform (a simulated card in tests).
Result<std::vector<uint8_t>> run_host_with_options(ipu_driver::Platform& platform,
                                                   const ipu_package::Application& application,
                                                   std::span<const uint8_t> bootloader_image,
                                                   std::span<const uint8_t> configuration_image,
                                                   std::string_view device_path, std::span<const uint8_t> input,
                                                   HostRunOptions options);

}  // namespace ipu_runtime
