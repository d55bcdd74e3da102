#pragma once
// The program's output files, each written whole or not at all: its writer fills a new file, which
// replaces the file at the path only once the writer has succeeded (output_file.hpp).

#include <cstdint>
#include <filesystem>
#include <span>

#include "hestrel/environment.hpp"
#include "hestrel/output_file.hpp"
#include "hestrel/settings.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"
#include "ipu_runtime/profiling.hpp"

namespace ipu_runtime::hestrel {

// Builds the graph's allocator memory profile and writes it into the file at `path`; gives the number
// of tile memory maps in it.
Result<uint64_t> write_memory_profile(const std::filesystem::path& path, const ExecutableGraph& graph);

// After a passed output check with profiling: reads IPU_CLOCK_HZ, decodes the samples of the host
// output image, writes the cycle profile into the file at `path` and logs it with its figures.
StepResult<void> write_cycle_profile(const Environment& env, const std::filesystem::path& path,
                                     const ProfileLayout& layout, std::span<const uint8_t> output, const Shape& shape);

// Validates and writes the application package into the file at `path`.
Result<void> write_package(const std::filesystem::path& path, const ipu_package::Application& application);

}  // namespace ipu_runtime::hestrel
