#pragma once
// The default MLP (batch 512, width 2048, 8 layers, 1472 tiles, row block 13) as an executable graph
// for large tests and benchmarks: the planned schedule with the program's host bindings over the
// plan's blocks, "input" and one "layer_<i>_weight" per layer as host inputs and "output" as host
// output.

#include <string>
#include <utility>

#include "ipu_common/expected.hpp"
#include "ipu_compiler/mlp.hpp"
#include "ipu_runtime/blocked_data.hpp"
#include "ipu_runtime/error.hpp"
#include "ipu_runtime/executable_graph.hpp"

namespace ipu_runtime::testing {

inline ipu_compiler::BlockedMlpConfig default_mlp_config() {
  return ipu_compiler::BlockedMlpConfig{512, 2048, 8,       64,      64,
                                        13,  1472, 0xA0000, 0xE8000, ipu_compiler::GemmDataType::f32()};
}

inline Result<ExecutableGraph> mlp_graph(ipu_compiler::BlockedMlpPlan plan,
                                         const ipu_compiler::BlockedMlpConfig& config) {
  ExecutableGraph graph;
  graph.host_inputs.push_back(IPU_TRY(block_binding("input", config.batch, config.width, plan.input)));
  for (std::size_t layer = 0; layer < plan.weights.size(); ++layer)
    graph.host_inputs.push_back(IPU_TRY(
        block_binding("layer_" + std::to_string(layer) + "_weight", config.width, config.width, plan.weights[layer])));
  graph.host_outputs.push_back(IPU_TRY(block_binding("output", config.batch, config.width, plan.output)));
  graph.schedule = std::move(plan.schedule);
  return graph;
}

}  // namespace ipu_runtime::testing
