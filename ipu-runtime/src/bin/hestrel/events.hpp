#pragma once
// The program's own log events, all at INFO with target "hestrel", in the order they can occur.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "hestrel/cycle_figures.hpp"
#include "hestrel/settings.hpp"

namespace ipu_runtime::hestrel {

// "wrote MLP allocator profile": path, tiles (tile memory maps in the profile).
void log_memory_profile_written(const std::filesystem::path& path, uint64_t tiles);
// "enabled cycle profiling": granularity, the name in debug form (Graph, Phase or Step).
void log_cycle_profiling_enabled(std::string_view granularity);
// "packaged FP32 MLP": the shape, phases of the schedule, milliseconds since the compile start and
// the host input image's length.
void log_packaged(const Shape& shape, uint64_t phases, uint64_t compile_ms, uint64_t input_bytes);
// "wrote MLP cycle profile": path and the figures; gemm_tflops is left out when it has no value.
void log_cycle_profile_written(const std::filesystem::path& path, const CycleFigures& figures);
// "FP32 MLP passed": the shape without its row block, milliseconds since the run start and the host
// output image's length.
void log_passed(const Shape& shape, uint64_t elapsed_ms, uint64_t output_bytes);

}  // namespace ipu_runtime::hestrel
