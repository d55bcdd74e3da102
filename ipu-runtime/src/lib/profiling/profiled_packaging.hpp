#pragma once
// Profiled packaging before the pipeline: every tile's sample buffer, the sampling points handed to
// the control code generator, the "runtime-profile" host output binding and the profile layout.

#include <span>
#include <vector>

#include "ipu_compiler/lowering.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"
#include "ipu_runtime/profiling.hpp"
#include "static_codegen/control_program.hpp"

namespace ipu_runtime {

struct ProfiledGraph {
  // A copy of the graph whose schedule holds one Home allocation per sample buffer and whose host
  // outputs end with "runtime-profile".
  ExecutableGraph graph;
  std::vector<ProfileCode> code;  // one per tile program, in program order
  ProfileLayout layout;
};

// Lays out the samples of `programs` (the lowered programs of `graph`'s schedule, one per logical tile
// in order). Sample buffers lie 8-byte aligned at or above 0x60000, above the tile's allocations;
// the tiles' buffers follow one another in the profile binding, in program order.
Result<ProfiledGraph> profile_graph(const ExecutableGraph& graph,
                                    std::span<const ipu_compiler::LoweredTileProgram> programs,
                                    ProfileGranularity granularity);

}  // namespace ipu_runtime
