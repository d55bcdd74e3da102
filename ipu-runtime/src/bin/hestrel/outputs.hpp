#pragma once
// The program's output files: each is created (or truncated) here and handed to its writer, which
// writes the whole message and closes it.

#include <cstdint>
#include <filesystem>
#include <span>

#include "hestrel/environment.hpp"
#include "hestrel/settings.hpp"
#include "ipu_package/application.hpp"
#include "ipu_package/output_stream.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"
#include "ipu_runtime/profiling.hpp"

namespace ipu_runtime::hestrel {

// The open file, or the operating system's error naming the path.
Result<ipu_package::OutputStream> create_output(const std::filesystem::path& path);

// Builds the graph's allocator memory profile and writes it into the file at `path`; gives the number
// of tile memory maps in it.
Result<uint64_t> write_memory_profile(const std::filesystem::path& path, const ExecutableGraph& graph);

// After a passed output check with profiling: reads IPU_CLOCK_HZ, decodes the samples of the host
// output image, writes the cycle profile into the file at `path` and logs it with its figures.
Result<void> write_cycle_profile(const Environment& env, const std::filesystem::path& path,
                                 const ProfileLayout& layout, std::span<const uint8_t> output, const Shape& shape);

// Validates and writes the application package into the file at `path`.
Result<void> write_package(const std::filesystem::path& path, const ipu_package::Application& application);

}  // namespace ipu_runtime::hestrel
