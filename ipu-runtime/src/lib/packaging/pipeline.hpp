#pragma once
// The packaging pipeline itself, behind the two ways in: `package_graph`, and profiled packaging, which
// hands in the programs it lowered, its profile code and what it adds to the graph.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/lowering.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"
#include "lib/host_layout/host_layout.hpp"
#include "static_codegen/control_program.hpp"
#include "static_codegen/templates.hpp"

namespace ipu_runtime {

struct PackagingInput {
  const ExecutableGraph& graph;
  // To the linker in this order (the program passes runtime, GEMM, GELU).
  std::span<const std::vector<uint8_t>> objects;
  // Empty without profiling, else one entry per tile program.
  std::span<const ProfileCode> profile_code = {};
  // Read after the graph's own allocations and host outputs.
  GraphAdditions added = {};
  // When given, the schedule's programs, one per logical tile in order; else the schedule is lowered.
  std::optional<std::span<const ipu_compiler::LoweredTileProgram>> lowered_programs = std::nullopt;
  std::span<const StaticTemplateRegion> template_regions = {};
};

Result<ipu_package::Application> package_graph_impl(const PackagingInput& input);

}  // namespace ipu_runtime
