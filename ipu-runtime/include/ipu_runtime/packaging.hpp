#pragma once
// Packaging: an executable graph and the compiled kernel objects in, one validated application
// package out, with every tile's entry stub, linked and patched runtime image, control program,
// exchange plans, host-runtime data, template records and initial data, the host bindings, the host
// call "graph" and the binding "runtime-completion". Deterministic: the same graph and objects give
// the same package.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/lowering.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"

namespace ipu_runtime {

struct ProfileCode;           // static_codegen/control_program.hpp
struct StaticTemplateRegion;  // static_codegen/templates.hpp

// The kernel objects go to the linker in the order given (the program passes runtime, GEMM, GELU).
Result<ipu_package::Application> package_graph(const ExecutableGraph& graph,
                                               std::span<const std::vector<uint8_t>> objects);

// The pipeline itself. `profile_code` is empty without profiling, else one entry per tile program.
// `lowered_programs`, when given, must be the schedule's programs, one per logical tile in order;
// without it the schedule is lowered here.
Result<ipu_package::Application> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<uint8_t>> objects,
    std::span<const ProfileCode> profile_code,
    std::optional<std::span<const ipu_compiler::LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions);

}  // namespace ipu_runtime
