#pragma once
// Profiled packaging before the pipeline: every tile's sample buffer, the sampling points handed to
// the control code generator, the "runtime-profile" host output binding and the profile layout.

#include <span>
#include <vector>

#include "ipu_compiler/lowering.hpp"
#include "ipu_compiler/schedule.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"
#include "ipu_runtime/profiling.hpp"
#include "lib/host_layout/host_layout.hpp"
#include "static_codegen/control_program.hpp"

namespace ipu_runtime {

// What profiling adds to a graph; the pipeline reads the graph and these, never a copy of the graph.
struct ProfileAdditions {
  // One Home allocation per sample buffer, in program order, read after the schedule's allocations.
  std::vector<ipu_compiler::Allocation> allocations;
  std::vector<ProfileCode> code;  // one per tile program, in program order
  ipu_package::Binding binding;   // "runtime-profile", read after the graph's host outputs
  ProfileLayout layout;

  GraphAdditions graph_additions() const { return GraphAdditions{allocations, std::span(&binding, 1)}; }
};

// Lays out the samples of `programs` (the lowered programs of `graph`'s schedule, one per logical tile
// in order). Sample buffers lie 8-byte aligned at or above 0x60000, above the tile's allocations;
// the tiles' buffers follow one another in the profile binding, in program order.
Result<ProfileAdditions> profile_graph(const ExecutableGraph& graph,
                                       std::span<const ipu_compiler::LoweredTileProgram> programs,
                                       ProfileGranularity granularity);

}  // namespace ipu_runtime
