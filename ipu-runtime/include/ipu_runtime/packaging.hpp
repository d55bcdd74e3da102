#pragma once
// Packaging: an executable graph and the compiled kernel objects in, one validated application
// package out, with every tile's entry stub, linked and patched runtime image, control program,
// exchange plans, host-runtime data, template records and initial data, the host bindings, the host
// call "graph" and the binding "runtime-completion". Deterministic: the same graph and objects give
// the same package.

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"

namespace ipu_runtime {

// The kernel objects go to the linker in the order given (the program passes runtime, GEMM, GELU).
Result<ipu_package::Application> package_graph(const ExecutableGraph& graph,
                                               std::span<const std::vector<uint8_t>> objects);

}  // namespace ipu_runtime
