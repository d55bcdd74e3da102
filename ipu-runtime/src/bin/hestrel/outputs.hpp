#pragma once
// The program's output files, resolved and opened before any work (output_paths.hpp,
// output_file.hpp): each writer fills its file, which replaces the file at the path, or goes into the
// device or FIFO there, only once the writer has succeeded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hestrel/environment.hpp"
#include "hestrel/failure.hpp"
#include "hestrel/output_file.hpp"
#include "hestrel/output_paths.hpp"
#include "hestrel/settings.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"
#include "ipu_runtime/profiling.hpp"

namespace ipu_runtime::hestrel {

// Each output the run writes, open.
struct Outputs {
  std::optional<OutputFile> memory_profile;
  std::optional<OutputFile> cycle_profile;  // not for a package-only run, which never writes it
  std::optional<OutputFile> package;
};

// Resolves every output in reading order, refusing any that would be written over what the run
// needs, then opens them in the same order, before any work: a destination that cannot take its
// output ends the run now rather than after the work. `caller_descriptors` are the descriptors the
// program's caller gave it.
StepResult<Outputs> open_outputs(const Settings& settings, std::span<const int> caller_descriptors);

// For each output that replaces the entry at its name, what that name leads to now, with the output's
// variable: for checking them against the work directory once it exists.
std::vector<NamedFile> replaced_files(const Outputs& outputs);

// Builds the graph's allocator memory profile and writes it into `file`; gives the number of tile
// memory maps in it.
Result<uint64_t> write_memory_profile(OutputFile& file, const ExecutableGraph& graph);

// After a passed output check with profiling: reads IPU_CLOCK_HZ, decodes the samples of the host
// output image, writes the cycle profile into `file` and logs it with its figures.
StepResult<void> write_cycle_profile(const Environment& env, OutputFile& file, const ProfileLayout& layout,
                                     std::span<const uint8_t> output, const Shape& shape);

// Validates and writes the application package into `file`.
Result<void> write_package(OutputFile& file, const ipu_package::Application& application);

}  // namespace ipu_runtime::hestrel
