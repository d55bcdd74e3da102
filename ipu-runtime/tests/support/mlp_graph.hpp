#pragma once
// The default MLP (batch 512, width 2048, 8 layers, 1472 tiles, row block 13) as an executable graph
// for large tests and benchmarks: the planned schedule with host bindings laid over the plan's blocks,
// "input" and one "layer_<i>_weight" per layer as host inputs and "output" as host output, each
// binding's bytes block by block in plan order.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipu_compiler/mlp.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/executable_graph.hpp"

namespace ipu_runtime::test {

inline ipu_compiler::BlockedMlpConfig default_mlp_config() {
  return ipu_compiler::BlockedMlpConfig{512, 2048, 8,       64,      64,
                                        13,  1472, 0xA0000, 0xE8000, ipu_compiler::GemmDataType::f32()};
}

inline ipu_package::Binding blocks_binding(std::string name, const std::vector<ipu_compiler::BlockPlacement>& blocks,
                                           uint32_t rows, uint32_t columns) {
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  ipu_package::Binding binding{std::move(name), "f32", {rows, columns}, {}};
  uint64_t offset = 0;
  for (const ipu_compiler::BlockPlacement& block : blocks) {
    const uint64_t size = uint64_t{block.rows} * block.columns * 4;
    binding.slices.push_back(
        ipu_package::RegionSlice{topology.logical_to_physical.at(block.tile), block.address, offset, size});
    offset += size;
  }
  return binding;
}

inline ExecutableGraph mlp_graph(ipu_compiler::BlockedMlpPlan plan, const ipu_compiler::BlockedMlpConfig& config) {
  ExecutableGraph graph;
  graph.host_inputs.push_back(blocks_binding("input", plan.input, config.batch, config.width));
  for (std::size_t layer = 0; layer < plan.weights.size(); ++layer)
    graph.host_inputs.push_back(
        blocks_binding("layer_" + std::to_string(layer) + "_weight", plan.weights[layer], config.width, config.width));
  graph.host_outputs.push_back(blocks_binding("output", plan.output, config.batch, config.width));
  graph.schedule = std::move(plan.schedule);
  return graph;
}

}  // namespace ipu_runtime::test
