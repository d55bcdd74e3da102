#pragma once
// The MLP's host data: the bindings that say where the input matrix, each layer's weights and the
// output matrix lie on the tiles, and the host input image (the input matrix, then every layer's
// weights) in the plan's block order.

#include <cstdint>
#include <vector>

#include "hestrel/settings.hpp"
#include "ipu_compiler/mlp.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"

namespace ipu_runtime::hestrel {

struct HostData {
  // "input", then "layer_{l}_weight" for each layer in order.
  std::vector<ipu_package::Binding> inputs;
  ipu_package::Binding output;  // "output"
  // The input matrix's blocks in AmpA8 order, then each layer's weight blocks in AmpB8x16 order.
  std::vector<uint8_t> input_image;
};

Result<HostData> build_host_data(const ipu_compiler::BlockedMlpPlan& plan, const Shape& shape);

// The graph that packaging is given: the plan's schedule (moved out of the plan), no initial buffers
// and no device-only outputs, the host inputs and the one host output.
ExecutableGraph executable_graph(ipu_compiler::BlockedMlpPlan& plan, HostData& host);

}  // namespace ipu_runtime::hestrel
